// Sections: logging and the cross-thread mailbox; the overlay (onboarding, home grid, label,
// performance line); the receiver's main loop.
#include "tv/tv_app.h"

#include <imgui.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/analysis/cast_protocol.h"
#include "engine/visual/catalogue.h"
#include "platform/gpu/picture_texture.h"
#include "platform/net/mdns.h"
#include "platform/window/ui_overlay.h"
#include "platform/window/window.h"
#include "runtime/audio/audio_session.h"
#include "runtime/trace.h"
#include "tv/connection_manager.h"
#include "tv/home_grid.h"
#include "tv/perf_record.h"
#include "tv/previews.h"
#include "tv/push_receiver.h"
#include "tv/tv_loop.h"
#include "tv/tv_stage.h"
#include "worlds/three_world.h"

namespace velqa::tv {

namespace {

using Clock = std::chrono::steady_clock;

// The ranges and defaults quoted here are set in parseTvOptions and TvOptions, so a change there
// needs one here too.
constexpr const char* TV_HELP =
    "Usage: velqa-tv [--key value]...\n"
    "The TV receiver: advertises itself, takes pushes, pulls LAN casts, plays and renders.\n"
    "  --ws URL        dial this LAN cast (otherwise casts are found on the network)\n"
    "  --token DIGITS  the cast's pairing token\n"
    "  --audible 0     analyse only, play nothing\n"
    "  --lowend 1      one world per song; --prewarm 1 runs the director instead\n"
    "  --res N         longest render side in pixels (default 1920, at least 480)\n"
    "  --q Q           fixed render quality 0.3..1 instead of the governor\n"
    "  --detail D      world detail 0.2..1 (default 0.6)\n"
    "  --hifx 1        keep ambient occlusion and shadows\n"
    "  --pace FPS      fixed presentation rate 0..60 (0: every refresh)\n"
    "  --postfx 0      bypass the outer post chain\n"
    "  --label 1       world and director status in a corner\n"
    "  --debug 1       performance line\n"
    "  --world ID      start pinned to this world\n"
    "  --detect 0      source detection off\n"
    "  --sender 1      the phone sender surface: grid closed at start, and this frame's\n"
    "                  sources written to standard output as cast messages, one a line\n"
    "  --name NAME     the name senders list (default \"VELQA TV\")\n"
    "  --push-port N   the push listener's port (default: any free port)\n"
    "  --discover 0    do not look for LAN casts\n"
    "  --diag 1        diagnostic commands on standard input: \"perf\" prints the latest\n"
    "                  performance record (JSON), \"pin-quality Q\" pins the render quality\n"
    "                  (0.2..1), \"pin-quality\" hands it back to the governor\n"
    "  --fullscreen 1, --trace FILE, --seconds S\n"
    "Keys: arrows and Enter stand in for the remote; Escape is BACK; F11 toggles full screen.\n";

// The address viewers are invited to get the app from; a package build sets the maker's own
// (VELQA_APP_ADDRESS at configure time).
#ifndef VELQA_APP_ADDRESS
#define VELQA_APP_ADDRESS "velqa.art"
#endif
// Joined by literal concatenation, so VELQA_APP_ADDRESS must be defined with its quotation marks.
constexpr const char* GET_THE_APP_TEXT = "Get the app free at " VELQA_APP_ADDRESS;
constexpr const char* SENDER_PLAY_TEXT = "Play a file or capture audio below.";
constexpr const char* SENDER_TV_TEXT =
    "Add a TV on the Wi-Fi to send the visuals to the big screen.";

// The line and its newline go out in one fwrite, so lines from the push thread and the main thread
// do not mix. Standard error keeps standard output free for the cast messages and performance
// records that a shell reads there.
void logLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// What other threads hand to the main thread: pushes that began or ended, casts found,
// diagnostic command lines.
struct Mailbox {
  // Guards the three queues. The main loop holds it while it empties them, so the code that fills
  // them should only push and leave.
  std::mutex mu;
  std::deque<std::string> pushes;  // relay URLs
  std::deque<std::string> casts;   // ws:// URLs of LAN casts found
  std::deque<std::string> diag;
};

// Reads diagnostic command lines from standard input into the mailbox until the input ends
// or `stop` is set (looked at every 100 ms).
void readDiagnostics(Mailbox& mail, const std::atomic<bool>& stop) {
  // Keeps the unfinished end of a read, so a command split over two reads is joined again.
  std::string pending;
  char buf[512];
  while (!stop.load()) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(0, buf, sizeof buf);
    // The end of the input or a read error ends only this reader; the receiver runs on without
    // diagnostics.
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    // A line longer than any command is dropped rather than kept growing.
    if (pending.size() > 4096) pending.clear();
    // "perf\npin-q" queues "perf" and leaves "pin-q" waiting for the rest of its line.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::lock_guard<std::mutex> l(mail.mu);
      mail.diag.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
}

// The bytes the program's allocator has handed out, in MB.
double heapMb() {
  // mallinfo2 is a glibc call; 52428800 bytes in use read as 50 MB.
  return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

const ImU32 DIM = IM_COL32(170, 170, 190, 255);
const ImU32 ACCENT = IM_COL32(200, 170, 255, 255);

// The font is pushed before the text is measured, because CalcTextSize uses the current one. A
// text 200 wide in a window of 1280 starts at 540, and one wider than the window starts at 0
// instead of off its left edge.
void centredText(const std::string& text, ImU32 colour, ImFont* font = nullptr) {
  if (font) ImGui::PushFont(font);
  const std::string t = platform::overlayText(text);
  const float w = ImGui::CalcTextSize(t.c_str()).x;
  ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetWindowWidth() - w) * 0.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(t.c_str());
  ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
}

// Shades the picture through the background draw list and lays the text in a transparent window
// above it. Like the other drawing functions here, it needs a frame begun with
// overlay.beginFrame().
void drawOnboarding(platform::UiOverlay& overlay, const std::string& status, bool sender) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), display, IM_COL32(6, 6, 10, 150));
  ImGui::SetNextWindowPos(ImVec2(0, display.y * 0.3f));
  ImGui::SetNextWindowSize(ImVec2(display.x, display.y * 0.6f));
  ImGui::SetNextWindowBgAlpha(0);
  ImGui::Begin(
      "onboarding", nullptr,
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoSavedSettings);
  centredText("VELQA Art", IM_COL32_WHITE, overlay.wordmark());
  if (sender) {
    centredText("Ready when you are", IM_COL32_WHITE);
    ImGui::Spacing();
    centredText(SENDER_PLAY_TEXT, IM_COL32_WHITE);
    centredText(SENDER_TV_TEXT, DIM);
  } else {
    centredText("Waiting for music\u2026", IM_COL32_WHITE);
    ImGui::Spacing();
    centredText("Open VELQA Art on a computer or phone and press \"Cast to TV\".", IM_COL32_WHITE);
    centredText(GET_THE_APP_TEXT, DIM);
    centredText("Press OK to choose a visual", IM_COL32_WHITE);
  }
  ImGui::Spacing();
  centredText(status, DIM, overlay.small());
  ImGui::End();
}

// The home grid's world pictures as textures, each read the first time its tile is drawn;
// a world without one (or whose picture does not decode) keeps its gradient.
class PreviewTextures {
 public:
  explicit PreviewTextures(std::vector<std::string> folders) : folders_(std::move(folders)) {}
  // Deleting textures needs the graphics context, so an instance must go before the window does;
  // runTv declares it after the window for that reason.
  ~PreviewTextures() {
    for (const auto& [id, tex] : textures_) platform::gpu::deletePictureTexture(tex);
  }
  PreviewTextures(const PreviewTextures&) = delete;
  PreviewTextures& operator=(const PreviewTextures&) = delete;

  // The texture of world `id`, or 0.
  unsigned get(const std::string& id) {
    // A stored 0 means the picture was tried and failed, which differs from an id not seen yet.
    // Keeping failures saves a disk search per frame, and it also means that a picture added while
    // the program runs is not noticed for a world already tried.
    const auto it = textures_.find(id);
    if (it != textures_.end()) return it->second;
    const auto path = previewPath(folders_, id);
    const unsigned tex = path ? platform::gpu::loadPictureTexture(*path) : 0;
    textures_[id] = tex;
    return tex;
  }
  // Failed worlds have entries as well, so the size of the map would count too many.
  size_t shown() const {
    size_t n = 0;
    for (const auto& [id, tex] : textures_) n += tex != 0;
    return n;
  }

 private:
  std::vector<std::string> folders_;
  std::map<std::string, unsigned> textures_;
};

// On Linux this link names the running binary. An error gives an empty string, which
// previewFolders takes as no folders beside the executable, leaving just the one from the
// environment.
std::string executableDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// Holds references to the caller's grid and textures, so it is meant for a single draw call and
// not for keeping.
struct GridView {
  const HomeGrid& grid;
  bool connected, audioLive;
  std::string sourceHost;
  PreviewTextures& previews;
};

// Draws the rail as an ImGui window and the tiles straight into the background list. It only reads
// the grid: the focus was moved earlier by grid.key(), and the highlight follows from zone, rail
// row and grid index. The one thing it changes is the texture cache, which loads a picture when
// its tile is first drawn.
void drawHomeGrid(platform::UiOverlay& overlay, const GridView& v) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  bg->AddRectFilled(ImVec2(0, 0), display, IM_COL32(6, 6, 10, 190));
  const float rail = static_cast<float>(railWidth(display.x));
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(rail, display.y));
  ImGui::Begin(
      "rail", nullptr,
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PushFont(overlay.mark());
  ImGui::TextUnformatted("VELQA Art");
  ImGui::PopFont();
  ImGui::Spacing();
  ImGui::TextColored(ImColor(DIM), "VOLUMES");
  // The position in FILTERS is compared with the grid's rail row, so both must keep the same
  // order.
  for (size_t i = 0; i < std::size(FILTERS); ++i) {
    const bool selected = v.grid.filter() == FILTERS[i].filter;
    const bool focused =
        v.grid.zone() == HomeGrid::Zone::Rail && v.grid.railRow() == static_cast<int>(i);
    const std::string row = std::string(selected ? "\u2713 " : "  ") + FILTERS[i].label;
    // TextColored takes a printf format, so the label goes in through "%s" and a percent sign in
    // it stays text.
    ImGui::TextColored(ImColor(focused ? ACCENT : IM_COL32_WHITE), "%s", row.c_str());
  }
  ImGui::Spacing();
  ImGui::TextColored(ImColor(DIM), "SOURCES");
  if (v.connected) {
    const std::string line = v.audioLive ? "\U0001F4E1 Casting to this TV"
                                         : "\u25CC connected \u2014 waiting for audio\u2026";
    ImGui::TextUnformatted(platform::overlayText(line).c_str());
    ImGui::TextColored(ImColor(DIM), "%s",
                       v.sourceHost.empty() ? "A VELQA sender" : v.sourceHost.c_str());
  } else {
    ImGui::TextUnformatted("searching your Wi-Fi\u2026");
    ImGui::TextColored(ImColor(DIM), "open VELQA Art and cast to this TV");
  }
  ImGui::SetCursorPosY(display.y - 30);
  ImGui::TextColored(ImColor(DIM), "%s", "\u25B2\u25BC\u25C0\u25B6 move \u00b7 OK select");
  ImGui::End();

  const int cols = v.grid.columns();
  // For a display 1280 wide, a rail of 200 and 4 columns, x0 is 230 and a tile is (1280 - 230 -
  // 30) / 4 - 12 = 243 wide. The last tile then ends at 1238, inside the right margin.
  const float x0 = rail + 30, tileW = (display.x - x0 - 30) / cols - 12;
  const float tileH = tileW * 9 / 16;
  const auto worlds = v.grid.visible();
  // Tile 0 is the Director and world number i sits at worlds[i - 1], hence the "<=". With 4
  // columns, i = 5 lands in the second column of the second row, and gridIndex() uses the same
  // numbering.
  for (size_t i = 0; i <= worlds.size(); ++i) {
    const float x = x0 + static_cast<float>(i % cols) * (tileW + 12);
    const float y = 30 + static_cast<float>(i / cols) * (tileH + 40);
    const bool focused = v.grid.zone() == HomeGrid::Zone::Grid && v.grid.gridIndex() == i;
    // Only the corners a and b grow, so the text and the neighbours stay in place. A tile 243 wide
    // grows by about 3.6 on each side, which fits in the gap of 12.
    const float grow = focused ? tileW * 0.015f : 0;
    const ImVec2 a(x - grow, y - grow), b(x + tileW + grow, y + tileH + grow);
    std::string title, sub;
    bool now = false;
    if (i == 0) {
      bg->AddRectFilledMultiColor(a, b, IM_COL32(110, 60, 200, 255), IM_COL32(200, 50, 160, 255),
                                  IM_COL32(200, 50, 160, 255), IM_COL32(110, 60, 200, 255));
      title = "\u2726 Director";
      sub = "journeys with your music";
      now = v.grid.directed();
    } else {
      const auto& w = worlds[i - 1];
      bg->AddRectFilledMultiColor(a, b, IM_COL32(40, 40, 60, 255), IM_COL32(60, 50, 80, 255),
                                  IM_COL32(30, 30, 40, 255), IM_COL32(20, 20, 30, 255));
      // The gradient is already drawn, so a texture of 0 simply leaves it showing.
      if (const unsigned tex = v.previews.get(w.id)) {
        bg->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex)), a, b);
        // A shade under the name keeps it readable over a bright picture.
        bg->AddRectFilledMultiColor(ImVec2(a.x, b.y - 44), b, IM_COL32(0, 0, 0, 0),
                                    IM_COL32(0, 0, 0, 0), IM_COL32(0, 0, 0, 170),
                                    IM_COL32(0, 0, 0, 170));
      }
      title = w.name;
      sub = "VOL " + std::to_string(w.volume) + (w.isNew ? "  NEW" : "");
      // While the Director runs its own tile carries the mark, so a world is marked only when it
      // is pinned.
      now = !v.grid.directed() && w.id == v.grid.sceneId();
    }
    if (focused) bg->AddRect(a, b, ACCENT, 6, 0, 3);
    bg->AddText(ImVec2(x + 8, y + tileH - 36), IM_COL32_WHITE,
                platform::overlayText(title).c_str());
    bg->AddText(ImVec2(x + 8, y + tileH - 18), DIM, sub.c_str());
    if (now) bg->AddText(ImVec2(x + 8, y + 8), ACCENT, "\u25CF NOW");
  }
}

// The label sits bottom-left; the performance line top-right, clear of the grid's wordmark.
void drawCorner(const std::string& text, bool top) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The converted text is both measured and drawn, so the right-aligned line ends exactly 12 from
  // the edge.
  const std::string t = platform::overlayText(text);
  const float x = top ? display.x - ImGui::CalcTextSize(t.c_str()).x - 12 : 12;
  ImGui::GetForegroundDrawList()->AddText(ImVec2(x, top ? 10 : display.y - 24),
                                          IM_COL32(255, 255, 255, 150), t.c_str());
}

// Keys without a remote counterpart give none and never reach the grid; F11 is handled separately
// in the main loop.
std::optional<RemoteKey> remoteKey(platform::Key k) {
  switch (k) {
    case platform::Key::Left:
      return RemoteKey::Left;
    case platform::Key::Right:
      return RemoteKey::Right;
    case platform::Key::Up:
      return RemoteKey::Up;
    case platform::Key::Down:
      return RemoteKey::Down;
    case platform::Key::Enter:
      return RemoteKey::Ok;
    case platform::Key::Escape:
      return RemoteKey::Back;
    default:
      return std::nullopt;
  }
}

// Kinds that say nothing about visibility give none, so the loop can pass in each event it polls.
std::optional<Backgrounding::Event> visibilityEvent(platform::WindowEventKind k) {
  switch (k) {
    case platform::WindowEventKind::Hidden:
      return Backgrounding::Event::Hidden;
    case platform::WindowEventKind::Shown:
      return Backgrounding::Event::Shown;
    case platform::WindowEventKind::FocusLost:
      return Backgrounding::Event::FocusLost;
    case platform::WindowEventKind::FocusGained:
      return Backgrounding::Event::FocusGained;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Sets up the window, audio, network and stage, then runs the loop: events, mailbox, finished
// dials, audio and connection upkeep, analysis, rendering, overlay, trace. The push listener, the
// cast browser and the diagnostic reader reach it only through the mailbox. Locals are destroyed
// in reverse order, so what a callback or thread refers to must be declared before the object that
// owns it. Returns 0 at a normal end and 2 for bad options or a trace file that does not open.
int runTv(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(TV_HELP, stdout);
    return 0;
  }
  // The home grid's worlds, one id a line (what the preview pictures are made for).
  if (args.size() == 1 && args[0] == "--home-worlds") {
    // Answered before the window is made, so a build step can ask for the list without a display.
    for (const auto& w : visual::tvHomeWorlds()) std::printf("%s\n", w.id.c_str());
    return 0;
  }
  const TvOptionsResult parsed = parseTvOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "velqa-tv: %s\n", parsed.error.c_str());
    return 2;
  }
  const TvOptions& opt = parsed.options;
  worlds::setWorldDetail(opt.detail);
  // This switch follows --hifx and not --lowend: the worlds run in their low-end mode unless
  // "--hifx 1" is given, while --lowend reaches the loop and the stage through the options.
  worlds::setLowEnd(!opt.hifx);

  platform::WindowConfig wc;
  wc.label = "tv";
  wc.title = "VELQA Art \u2014 TV";
  wc.fullscreen = opt.fullscreen;
  platform::Window window(wc);
  platform::UiOverlay overlay(window);

  runtime::AudioSession audio(runtime::HostCommandFn{});
  analysis::CastReceiver cast;
  audio.onCastMessage([&cast](const std::string& json) {
    const analysis::CastValidation v = analysis::validateCastMessage(json);
    // A message that fails validation is dropped without a log line and leaves the receiver's
    // state as it was.
    if (v.ok()) cast.accept(*v.message);
  });

  // Lives outside the loop because the onClose handlers hold a reference to it; they report the
  // time of the pass in which they run.
  double nowMs = 0;
  // Ties a dial's result to the connection attempt it was made for, so that a late answer to an
  // older dial can be told apart.
  struct PendingDial {
    uint64_t generation;
    std::future<bool> result;
  };
  std::vector<PendingDial> dials;
  // Declared before it is filled, because the dial callback captures cm by reference and the
  // handlers it installs call back into the manager.
  std::unique_ptr<ConnectionManager> cm;
  cm = std::make_unique<ConnectionManager>(
      [&](const DialRequest& r) {
        runtime::RemoteOptions ro;
        ro.audible = r.audible;
        ro.targetMs = r.targetMs;
        ro.outputBufferSec = r.outputBufferSec;
        ro.name = r.push ? "push" : "LAN audio";
        // Copied out because the handlers outlive this call, while r is only a reference to the
        // request.
        const uint64_t g = r.generation;
        ro.onClose = [&cm, &nowMs, g] { cm->onClose(g, nowMs); };
        ro.onAudio = [&cm, g] { cm->onAudio(g); };
        // Only the future is kept here; the loop below collects the result, so frames go on while
        // a dial is under way.
        dials.push_back({g, audio.captureRemote(r.url, ro)});
      },
      logLine);

  Mailbox mail;
  PushEvents pe;
  // Runs on the push thread, so it queues the URL and leaves the connecting to the main thread.
  pe.started = [&mail](const std::string& url) {
    std::lock_guard<std::mutex> l(mail.mu);
    mail.pushes.push_back(url);
  };
  pe.log = logLine;
  PushReceiver push(static_cast<uint16_t>(opt.pushPort), pe);
  logLine("[velqa\u00b7tv] push listener on port " + std::to_string(push.port()));
  // Advertises the port actually bound, since the option may be 0 for any free port.
  TvAdvertisement advert(opt.name, push.port(), logLine);

  std::string mdnsError;
  std::unique_ptr<platform::net::MdnsResponder> browser;
  // With --ws given nothing is browsed for, so a cast found on the network cannot compete with the
  // chosen one.
  if (opt.discover && !opt.ws) {
    browser = platform::net::MdnsResponder::create(&mdnsError);
    if (browser) {
      browser->browse(
          "_velqa-art._tcp.local.",
          [&mail](const platform::net::MdnsBrowseEvent& e) {
            // A URL can be built only from a resolved service with at least one address; the first
            // address is used.
            if (e.kind != platform::net::MdnsBrowseEvent::Kind::Resolved || e.addresses.empty())
              return;
            std::lock_guard<std::mutex> l(mail.mu);
            mail.casts.push_back("ws://" + e.addresses.front() + ":" + std::to_string(e.port));
          },
          &mdnsError);
    }
  }

  TvLoop loop(opt, logLine);
  // The loop receives a pointer into the audio session, which is declared earlier and therefore
  // outlives it.
  loop.setAnalyser(&audio.stereo(), audio.pendingAudio());
  TvStage stage(opt, logLine);
  // The sender surface starts with the art, the grid closed.
  HomeGrid grid(visual::tvHomeWorlds(), !opt.sender, opt.world.value_or(""), loop.directed());
  Pacer pacer(opt.pace);
  if (pacer.enabled())
    logLine("[velqa\u00b7tv] pacer ON: " + std::to_string(std::lround(opt.pace)) + " fps");
  runtime::TraceWriter trace;
  if (!opt.trace.empty()) {
    std::string error;
    if (!trace.open(opt.trace, &error)) {
      std::fprintf(stderr, "velqa-tv: %s\n", error.c_str());
      return 2;
    }
  }
  // Time 0 matches the loop's clock, which starts at zero further down.
  if (opt.ws) cm->connect(*opt.ws, opt.audible, opt.token, false, 0);

  Backgrounding background;
  PerfRecorder perf;
  PreviewTextures previews(previewFolders(executableDir(), std::getenv("VELQA_PREVIEWS")));
  std::atomic<bool> diagStop{false};
  std::thread diagReader;
  // Started after the last early return, because destroying a std::thread that was not joined ends
  // the program.
  if (opt.diag) diagReader = std::thread([&mail, &diagStop] { readDiagnostics(mail, diagStop); });
  std::optional<Clock::time_point> lastWorkEnd;
  double lastHeapMb = heapMb();
  const auto start = Clock::now();
  std::optional<double> lastRender;
  bool wasConnected = false;
  long long frameIndex = 0;
  for (bool running = true; running;) {
    // Read once per pass, so input, connections and the frame all work with the same time.
    nowMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (opt.seconds > 0 && nowMs >= opt.seconds * 1000) break;
    for (const auto& e : window.pollEvents()) {
      // Lets the current pass finish; the loop condition then ends it, and the shutdown below
      // still runs.
      if (e.kind == platform::WindowEventKind::Quit) running = false;
      if (e.kind == platform::WindowEventKind::Key) {
        if (const auto k = remoteKey(e.key)) grid.key(*k, nowMs);
        if (e.key == platform::Key::F11) window.setFullscreen(!window.isFullscreen());
      }
      if (const auto v = visibilityEvent(e.kind)) {
        // There is an answer only when the state changes, so the audio session is told once and
        // not for each window event.
        if (const auto change = background.event(*v, window.isFullscreen())) {
          audio.setBackgrounded(*change);
          logLine(*change ? "[velqa\u00b7tv] sent to the background: sound suspended"
                          : "[velqa\u00b7tv] back in front: sound resumed");
        }
      }
    }
    {
      std::lock_guard<std::mutex> l(mail.mu);
      // A push is dialled with an empty token, as its URL is this program's own relay; casts found
      // on the network get the --token value.
      for (const auto& url : mail.pushes) cm->connect(url, opt.audible, "", true, nowMs);
      for (const auto& url : mail.casts) cm->connect(url, opt.audible, opt.token, false, nowMs);
      mail.pushes.clear();
      mail.casts.clear();
      for (const auto& line : mail.diag) {
        const DiagCommand d = parseDiagCommand(line);
        if (d.kind == DiagCommand::Kind::Perf) {
          // "null" is valid JSON too, so a reader gets one line per "perf" command even before the
          // first record exists.
          const std::string text = perf.latest() ? perf.latest()->json() : "null";
          std::fprintf(stdout, "%s\n", text.c_str());
          // Standard output to a pipe is buffered in blocks, and without the flush the shell would
          // wait for its answer.
          std::fflush(stdout);
        } else if (d.kind == DiagCommand::Kind::PinQuality) {
          stage.pinQuality(d.quality);
          char text[64];
          std::snprintf(text, sizeof text, "[velqa\u00b7tv] render quality pinned to %.2f",
                        d.quality);
          logLine(text);
        } else if (d.kind == DiagCommand::Kind::ReleaseQuality) {
          stage.pinQuality(std::nullopt);
          logLine("[velqa\u00b7tv] render quality back to the governor");
        }
      }
      mail.diag.clear();
    }
    for (auto it = dials.begin(); it != dials.end();) {
      // A wait of zero only asks whether the dial is done. get() may be called once per future, so
      // the entry is erased after its result is taken.
      if (it->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ++it;
        continue;
      }
      const bool ok = it->result.get();
      // Only the newest dial may clear the cast snapshots. If dial 4 was replaced by dial 5, a
      // late success of 4 must not wipe what 5 has received; the manager is still told about it
      // below.
      if (ok && it->generation == cm->generation()) cast.reset();
      // A connection made while in the background stays silent until the window is back.
      if (ok && background.backgrounded()) audio.setBackgrounded(true);
      cm->onResult(it->generation, ok, nowMs);
      it = dials.erase(it);
    }
    audio.pump();
    cm->tick(nowMs);
    // Acts on the change from unconnected to connected, so the grid hears of a connection once and
    // not on each pass.
    if (cm->connected() && !wasConnected) grid.senderConnected(nowMs);
    wasConnected = cm->connected();
    grid.tick(nowMs);

    // Events, audio and connections have been served by now, so a skipped refresh delays none of
    // them. The short sleep keeps the loop from spinning, and lastRender is left alone so that the
    // next frame's realDt covers the skipped time.
    if (!pacer.shouldRender(nowMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const auto workStart = Clock::now();
    // Read before any work, to be compared with the heap at the end of the previous frame; the
    // difference shows what was released in between.
    const double heapAtStart = heapMb();
    const double gapMs =
        lastWorkEnd ? std::chrono::duration<double, std::milli>(workStart - *lastWorkEnd).count()
                    : 0;
    const double t = nowMs / 1000;
    // The first frame has no predecessor and takes 1/60 s. Later ones take the full wall time,
    // uncapped, so stalls stay visible here and in the performance record.
    const double realDt = lastRender ? t - *lastRender : 1.0 / 60;
    lastRender = t;
    // Passed on before the step, so a choice made by a key in this pass already shows in this
    // frame.
    loop.setDirected(grid.directed());
    loop.setSceneId(grid.sceneId());
    TvFrameInput in;
    in.timeSec = t;
    in.realDt = realDt;
    in.connected = cm->connected();
    in.awaitingBuild = stage.awaitingBuild();
    // Without a connection the fields keep their defaults, so the step sees no stems and no cast
    // sources.
    if (in.connected) {
      in.stems = audio.readStems(t);
      in.playoutSample = audio.castPlayoutSample();
      // Reads the snapshot for the sample now being played, not the one that arrived last, which
      // keeps the sources in step with the sound.
      in.castSources = cast.read(in.playoutSample);
    }
    const TvFrame f = loop.step(in);
    // The sender surface's bridge to its shell: one message a line on standard output.
    if (f.castMessage) {
      std::fprintf(stdout, "%s\n", f.castMessage->c_str());
      std::fflush(stdout);
    }
    const double analysisMs =
        std::chrono::duration<double, std::milli>(Clock::now() - workStart).count();
    // A frame that starts 300 ms after the previous one is logged as "STALL 300 ms", with the
    // world this step has arrived at.
    if (realDt > STALL_SEC) {
      logLine("[velqa\u00b7tv] STALL " + std::to_string(std::lround(realDt * 1000)) + " ms in " +
              f.step.state.world.id);
    }
    int w = 0, h = 0, logicalW = 0, logicalH = 0;
    window.drawableSize(&w, &h);
    // The grid's columns follow the width the widgets are laid out in.
    window.logicalSize(&logicalW, &logicalH);
    grid.setViewportWidth(logicalW);
    // Comes before the overlay so that text and grid lie on top, and before the timings below are
    // read from the stage.
    stage.present(f.step, realDt, w, h);

    PerfFrame pf;
    pf.frameMs = realDt * 1000;
    pf.analysisMs = analysisMs;
    pf.updateMs = stage.updateMs();
    pf.renderMs = stage.renderMs();
    pf.gapMs = gapMs;
    pf.heapBeforeMb = lastHeapMb;
    pf.heapMb = heapAtStart;
    // Recorded before publish() is asked, so a record that falls due now includes this frame.
    perf.frame(pf);
    PerfContext pc;
    pc.width = stage.renderSize().width;
    pc.height = stage.renderSize().height;
    pc.quality = stage.quality();
    // A render 1152 wide on a drawable of 3840 gives 0.3; a drawable without width gives 0 instead
    // of a division by zero.
    pc.scale = w > 0 ? static_cast<double>(pc.width) / w : 0;
    pc.detail = opt.detail;
    if (!grid.directed()) pc.pinnedWorld = grid.sceneId();
    const std::optional<PerfRecord> published = perf.publish(t, pc);
    // Taken from the latest record, so the debug line shows 0 until the first one and then changes
    // only when a new one is published.
    const double fps = perf.latest() ? perf.latest()->fps : 0;
    overlay.beginFrame();
    // An open grid takes the place of the onboarding text, even while nothing is connected.
    if (grid.open()) {
      drawHomeGrid(overlay, {grid, cm->connected(), cm->audioLive(), cm->sourceHost(), previews});
    } else if (!cm->connected()) {
      drawOnboarding(overlay, cm->status(), opt.sender);
    }
    if (opt.label && !grid.open()) {
      const std::optional<std::string> next =
          f.step.state.nextWorld ? std::optional(f.step.state.nextWorld->name) : std::nullopt;
      drawCorner(worldLabel(f.step.state.world.name, next, grid.directed()), false);
    }
    if (opt.debug) {
      char line[128];
      std::snprintf(line, sizeof line, "%.0f fps \u00b7 %d\u00d7%d \u00b7 detail %.2f", fps,
                    stage.renderSize().width, stage.renderSize().height, opt.detail);
      drawCorner(line, true);
    }
    overlay.render();
    window.swap();
    if (trace.isOpen()) {
      std::string lineText = runtime::traceLine(frameIndex, f.step);
      nlohmann::ordered_json tv;
      tv["connected"] = cm->connected();
      tv["audioLive"] = cm->audioLive();
      tv["castDriven"] = f.castDriven;
      tv["detection"] = f.detectionOn;
      const auto castAt = cast.appliedAt();
      tv["castAt"] = castAt ? nlohmann::ordered_json(*castAt) : nlohmann::ordered_json(nullptr);
      tv["sources"] = f.step.frame.sources ? f.step.frame.sources->size() : 0;
      tv["directed"] = grid.directed();
      tv["scene"] = grid.sceneId();
      tv["columns"] = grid.columns();
      // -1 stands for the rail; otherwise it is the tile number, where 0 is the Director.
      tv["focus"] = grid.zone() == HomeGrid::Zone::Rail ? -1 : static_cast<int>(grid.gridIndex());
      tv["gridOpen"] = grid.open();
      tv["previews"] = previews.shown();
      tv["quality"] = stage.quality();
      tv["renderW"] = stage.renderSize().width;
      tv["renderH"] = stage.renderSize().height;
      tv["backgrounded"] = background.backgrounded();
      // Present only on frames that published a record, so a trace reader must expect the key to
      // be absent.
      if (published) tv["perf"] = nlohmann::ordered_json::parse(published->json());
      // The trace line is a finished JSON object, so the new member goes in before its last brace:
      // {"a":1} becomes {"a":1,"tv":{...}}. A line without a brace is written unchanged.
      const size_t end = lineText.rfind('}');
      if (end != std::string::npos)
        lineText = lineText.substr(0, end) + ",\"tv\":" + tv.dump() + lineText.substr(end);
      trace.write(lineText);
      // Flushed per line, so a run that is killed still leaves its frames up to that point in the
      // file.
      trace.flush();
    }
    ++frameIndex;
    // Taken after the swap and the trace, so the next frame's gap covers the sleep below, skipped
    // refreshes and event handling, but not this frame's own work.
    lastWorkEnd = Clock::now();
    lastHeapMb = heapMb();
    // Without vsync the swap does not wait, so the loop sleeps for the rest of 1/60 s. A pass that
    // began at 1000 ms and is done at 1006 sleeps about 10.7 ms; one that took longer than 16.7 ms
    // does not sleep.
    if (!window.hasVsync()) {
      const double spent =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count() - nowMs;
      if (spent < 1000.0 / 60) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(static_cast<long>((1000.0 / 60 - spent) * 1000)));
      }
    }
  }
  // The reader uses the mailbox and this flag, both locals, so it must be joined before they go;
  // its poll wakes within about 100 ms.
  diagStop = true;
  if (diagReader.joinable()) diagReader.join();
  // Done while the audio session and the mailbox still exist, since the connection handlers and
  // the browse callback refer to locals of this function.
  cm->unmount();
  if (browser) browser->shutdown();
  std::string error;
  trace.close(&error);
  return 0;
}

}  // namespace velqa::tv
