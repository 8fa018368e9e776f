// The "Play on…" picker's model: when it polls the host, what its rows and toggle say, and
// how long an error shows.
#include "ui/tv_picker.h"

#include <gtest/gtest.h>

namespace velqa::ui {
namespace {

TEST(TvPicker, PollPeriods) {
  TvPickerModel m;
  // Closed and idle: status every 4 s, never devices.
  std::vector<double> statusAt, devicesAt;
  int browseStarts = 0, browseStops = 0;
  const auto run = [&](double from, double to) {
    for (double t = from; t < to; t += 100) {
      const auto d = m.due(t);
      if (d.status) statusAt.push_back(t);
      if (d.devices) devicesAt.push_back(t);
      browseStarts += d.browseStart;
      browseStops += d.browseStop;
    }
  };
  run(0, 8100);
  EXPECT_EQ(statusAt, (std::vector<double>{4000, 8000}));
  EXPECT_TRUE(devicesAt.empty());
  // Open: devices at once and every 1.2 s, status every 1 s, one browse start.
  statusAt.clear();
  m.setOpen(true, 8100);
  run(8100, 10600);
  EXPECT_EQ(devicesAt, (std::vector<double>{8100, 9300, 10500}));
  EXPECT_EQ(statusAt, (std::vector<double>{9100, 10100}));
  EXPECT_EQ(browseStarts, 1);
  // Closed again: the browse stops once and devices are no longer asked for.
  m.setOpen(false, 10600);
  devicesAt.clear();
  statusAt.clear();
  run(10600, 20000);
  EXPECT_EQ(browseStops, 1);
  EXPECT_TRUE(devicesAt.empty());
  EXPECT_EQ(statusAt.front(), 14600);
  // While a push runs the status is asked for every second even when closed.
  m.statusAnswered({"connected", "Den", std::nullopt}, 20000);
  statusAt.clear();
  run(20000, 23100);
  EXPECT_EQ(statusAt, (std::vector<double>{21000, 22000, 23000}));
}

TEST(TvPicker, RowsToggleAndNotice) {
  TvPickerModel m;
  m.setOpen(true, 0);
  EXPECT_EQ(m.toggleLabel(), "\U0001F4FA Play on\u2026  \u25B4");
  ASSERT_EQ(m.rows().size(), 1u);  // the searching line is drawn instead of devices
  EXPECT_EQ(m.rows()[0].text, "\U0001F4BB This computer \u2713");
  m.devicesAnswered({{"Den", "10.0.0.5", 8000}, {"Kitchen", "10.0.0.6", 8000}});
  m.choseDevice({"Den", "10.0.0.5", 8000}, 10);
  EXPECT_EQ(m.toggleLabel(), "\U0001F4FA connecting\u2026  \u25B4");
  auto rows = m.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text, "\U0001F4BB This computer");
  EXPECT_TRUE(rows[1].accent);
  EXPECT_EQ(rows[1].text, "\U0001F4FA Den");
  m.statusAnswered({"connected", "Den", std::nullopt}, 1000);
  rows = m.rows();
  EXPECT_EQ(rows[1].text, "\U0001F4FA Den \u2713");
  EXPECT_FALSE(rows[2].accent);
  m.setOpen(false, 1100);
  EXPECT_EQ(m.toggleLabel(), "\U0001F4FA Den  \u25BE");
  // A TV that drops: idle with an error, shown for 4 s.
  m.statusAnswered({"idle", std::nullopt, "TV disconnected"}, 5000);
  EXPECT_EQ(m.notice(5000).value_or(""), "TV disconnected");
  EXPECT_EQ(m.notice(8999).value_or(""), "TV disconnected");
  EXPECT_FALSE(m.notice(9000));
  // A broadcast takes the tick from "This computer".
  m.setBroadcast(runtime::CastInfo{7780, 48000, 2, "192.168.1.20", "", "ws://192.168.1.20:7780"});
  EXPECT_EQ(m.rows()[0].text, "\U0001F4BB This computer");
}

TEST(TvPicker, ReceiverCommand) {
  EXPECT_EQ(receiverCommand({7780, 48000, 2, "192.168.1.20", "", "ws://192.168.1.20:7780"}),
            "velqa-tv --ws ws://192.168.1.20:7780");
  EXPECT_EQ(receiverCommand({7781, 48000, 2, "10.0.0.2", "012345", "ws://10.0.0.2:7781"}),
            "velqa-tv --ws ws://10.0.0.2:7781 --token 012345");
}

}  // namespace
}  // namespace velqa::ui
