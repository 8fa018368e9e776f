// Sections: argument decoding; result records; the command table; the command thread.
#include "host/commands.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/audio.h"
#include "host/lan_cast.h"
#include "host/self_update.h"
#include "host/tvcast.h"
#include "platform/audio/capture.h"

namespace velqa::host {

namespace {

using Json = nlohmann::ordered_json;

// ---- argument decoding ---------------------------------------------------------------------

// Thrown while decoding arguments; its text is the command's error.
struct ArgumentError {
  std::string text;
};

// Reads typed values out of one command's argument object. Each getter throws ArgumentError on a
// missing or mistyped key, so the handlers decode all they need before they act; keys nobody asks
// for are ignored.
class Args {
 public:
  Args(std::string command, Json object)
      : command_(std::move(command)), object_(std::move(object)) {}

  std::string text(const char* key) const {
    const Json& v = at(key);
    if (!v.is_string()) fail(key, "text");
    return v.get<std::string>();
  }
  bool boolean(const char* key) const {
    const Json& v = at(key);
    if (!v.is_boolean()) fail(key, "a boolean");
    return v.get<bool>();
  }
  int64_t integer(const char* key, int64_t lo, int64_t hi) const {
    const Json& v = at(key);
    const std::string range = "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    // The parser stores non-negative integers as unsigned, so they are compared as such before the
    // cast; a huge one would otherwise turn negative. For the range 0 to 65535, 70000 fails here,
    // while -1 takes the signed path and fails on `lo`. A number written 80.0 is a float and is
    // refused too.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(hi)) fail(key, range);
      return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (!v.is_number_integer()) fail(key, range);
    const int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) fail(key, range);
    return n;
  }

 private:
  // The reference points into object_ and lives as long as this Args. A key with a null value
  // counts as present and fails the getter's type check instead.
  const Json& at(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end())
      throw ArgumentError{"command " + command_ + " missing required key " + key};
    return *it;
  }
  // Never returns, so a getter can read the value right after its check. A bad port reads "command
  // tvcast_connect: invalid value for key port: expected an integer from 0 to 65535".
  [[noreturn]] void fail(const char* key, const std::string& expected) const {
    throw ArgumentError{"command " + command_ + ": invalid value for key " + key + ": expected " +
                        expected};
  }

  std::string command_;
  Json object_;
};

Json decodeArguments(const std::string& command, const std::string& argsJson) {
  // Blank text, like a JSON null below, stands for no arguments; a command that needs a key then
  // reports it as missing.
  if (argsJson.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  // With exceptions off, bad input comes back as a discarded value, which must be tested before
  // any other use.
  Json parsed = Json::parse(argsJson, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    throw ArgumentError{"command " + command + ": arguments are not valid JSON"};
  if (parsed.is_null()) return Json::object();
  if (!parsed.is_object())
    throw ArgumentError{"command " + command + ": arguments must be a JSON object"};
  return parsed;
}

// ---- result records --------------------------------------------------------------------------

Json streamInfo(uint16_t port) {
  Json j;
  j["port"] = port;
  j["sampleRate"] = STREAM_SAMPLE_RATE;
  j["channels"] = STREAM_CHANNELS;
  return j;
}

Json castInfo(const CastInfo& info) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the text. castInfoJson dumps the same record, which keeps the two outputs alike.
  Json j;
  j["port"] = info.port;
  j["sampleRate"] = STREAM_SAMPLE_RATE;
  j["channels"] = STREAM_CHANNELS;
  j["ip"] = info.ip;
  j["token"] = info.token;
  j["url"] = info.url;
  return j;
}

Json optionalText(const std::optional<std::string>& v) {
  // An absent text becomes null, so the key is present in the record either way.
  return v ? Json(*v) : Json(nullptr);
}

// What a handler hands to execute: `value` counts when `ok` is set, `error` otherwise. A command
// with nothing to tell answers ok(nullptr), which goes out as the text "null".
struct Outcome {
  bool ok;
  Json value;
  std::string error;
};

Outcome ok(Json v) {
  return {true, std::move(v), ""};
}
Outcome failed(std::string e) {
  return {false, nullptr, std::move(e)};
}

}  // namespace

std::string castInfoJson(const CastInfo& info) {
  return castInfo(info).dump();
}

// ---- the command table -------------------------------------------------------------------------

struct HostCommands::Impl {
  using Handler = std::function<Outcome(const Args&)>;

  AudioState audio;
  TvCast tv;
  // Filled before the thread starts and not changed afterwards, so the command thread reads it
  // without the lock.
  std::vector<std::pair<std::string, Handler>> table;

  // Guards `queue` and `closing`; the handlers run without it.
  std::mutex mu;
  std::condition_variable cv;
  struct Job {
    std::string name, args;
    // The promise makes a Job move-only, hence the moves into and out of the queue.
    std::promise<CommandResult> done;
  };
  std::deque<Job> queue;
  bool closing = false;
  std::thread thread;

  Impl() {
    table = {
        {"app_flavor", [](const Args&) { return ok(appFlavor(selfInstallRoot())); }},
        // Capture needs no permission here: any process of the user may record from the
        // sound server.
        {"audio_permission", [](const Args&) { return ok("n/a"); }},
        {"audio_request_permission", [](const Args&) { return ok(true); }},
        {"audio_list_sources", [](const Args&) { return ok(listSources()); }},
        {"audio_start",
         [this](const Args& a) {
           // The other fields keep their defaults: loopback address, any free port, no token, and
           // an end after 5 s if no client comes. The caller learns the chosen port from the
           // answer.
           SessionParams p;
           p.sourceId = a.text("sourceId");
           // Blocks the command thread until the capture runs, up to 25 s; commands queued
           // meanwhile wait.
           const SessionStart s = startSession(audio, p);
           return s.ok() ? ok(streamInfo(s.port)) : failed(s.error);
         }},
        {"audio_stop",
         [this](const Args&) {
           // This just clears the run flag, so the answer can arrive before the session thread has
           // ended.
           stopSession(audio);
           return ok(nullptr);
         }},
        {"audio_cast_start",
         [this](const Args& a) {
           const std::string source = a.text("sourceId");
           const bool secure = a.boolean("secure");
           const CastStart c = startLanCast(audio, source, secure);
           return c.ok() ? ok(castInfo(c.info)) : failed(c.error);
         }},
        {"tvcast_browse_start",
         [this](const Args&) {
           tv.browseStart();
           return ok(nullptr);
         }},
        {"tvcast_browse_stop",
         [this](const Args&) {
           tv.browseStop();
           return ok(nullptr);
         }},
        {"tvcast_devices",
         [this](const Args&) {
           Json list = Json::array();
           for (const auto& d : tv.devices()) {
             Json j;
             j["name"] = d.name;
             j["host"] = d.host;
             j["port"] = d.port;
             list.push_back(j);
           }
           return ok(list);
         }},
        {"tvcast_status",
         [this](const Args&) {
           const TvCastStatus s = tv.status();
           Json j;
           j["state"] = s.state;
           j["name"] = optionalText(s.name);
           j["error"] = optionalText(s.error);
           return ok(j);
         }},
        {"tvcast_connect",
         [this](const Args& a) {
           const std::string name = a.text("name");
           const std::string host = a.text("host");
           // The range check comes first, so the narrowing cast loses nothing.
           const auto port = static_cast<uint16_t>(a.integer("port", 0, 65535));
           tv.connect(name, host, port);
           return ok(nullptr);
         }},
        {"tvcast_disconnect",
         [this](const Args&) {
           tv.disconnect();
           return ok(nullptr);
         }},
    };
    // Started last, when all that loop and the handlers use has been built.
    thread = std::thread([this] { loop(); });
  }

  // The listing runs on a thread of its own, as the capture threads do; a failure there
  // yields an empty list.
  static Json listSources() {
    Json list = Json::array();
    try {
      std::vector<platform::audio::SourceEntry> entries;
      // The join comes before `entries` is read, so the reference needs no lock. The inner catch
      // is needed because an exception leaving a thread's function ends the process; the outer one
      // covers, among others, a thread that cannot be created.
      std::thread([&entries] {
        try {
          entries = platform::audio::listSources();
        } catch (...) {
          entries.clear();
        }
      }).join();
      for (const auto& e : entries) {
        Json j;
        j["id"] = e.id;
        j["name"] = e.name;
        j["is_default"] = e.isDefault;
        list.push_back(j);
      }
    } catch (...) {
      list = Json::array();
    }
    return list;
  }

  CommandResult execute(const std::string& name, const std::string& argsJson) {
    for (const auto& [n, handler] : table) {
      if (n != name) continue;
      try {
        // Decoding, the handler and dump all sit inside the try, since dump throws as well, for
        // instance on text that is not valid UTF-8.
        const Outcome o = handler(Args(name, decodeArguments(name, argsJson)));
        return o.ok ? CommandResult{true, o.value.dump()} : CommandResult{false, o.error};
      } catch (const ArgumentError& e) {
        // ArgumentError does not derive from std::exception, so it needs a clause of its own. Its
        // text already names the command.
        return {false, e.text};
      } catch (const std::exception& e) {
        return {false, "command " + name + " failed: " + e.what()};
      }
    }
    return {false, "unknown command " + name};
  }

  // ---- the command thread ----------------------------------------------------------------------

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return closing || !queue.empty(); });
        // Closing alone does not end the loop: jobs still queued are run first, so their futures
        // get a result.
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      // Runs outside the lock, so submit does not wait for a slow command.
      job.done.set_value(execute(job.name, job.args));
    }
  }
};

HostCommands::HostCommands() : impl_(std::make_unique<Impl>()) {}

HostCommands::~HostCommands() {
  {
    // Set under the lock, or the thread could test the condition, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Comes after the join, because a queued audio_start may still have started a session while the
  // queue drained.
  stopSession(impl_->audio);
}

std::future<CommandResult> HostCommands::submit(const std::string& name,
                                                const std::string& argsJson) {
  Impl::Job job;
  job.name = name;
  job.args = argsJson;
  // Taken before the job is moved into the queue, after which this promise is no longer usable.
  // One thread serves the queue, so results come in the order of submission.
  auto future = job.done.get_future();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->queue.push_back(std::move(job));
  }
  impl_->cv.notify_one();
  return future;
}

std::vector<std::string> HostCommands::names() {
  // A second list beside the table, which execute searches on its own; a new command has to be
  // entered in both.
  return {"app_flavor",         "audio_permission",    "audio_request_permission",
          "audio_list_sources", "audio_start",         "audio_stop",
          "audio_cast_start",   "tvcast_browse_start", "tvcast_browse_stop",
          "tvcast_devices",     "tvcast_status",       "tvcast_connect",
          "tvcast_disconnect"};
}

}  // namespace velqa::host
