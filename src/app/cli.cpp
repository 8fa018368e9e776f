/*
 * Turns the program's arguments into one command with its options, or into one error text.
 * parseCommandLine looks at the first argument to choose a branch; each branch with options of its
 * own builds a table of setters that write into that command's option struct, and applyOptions
 * walks the arguments against the table. Checks that involve several options run after the walk,
 * and only if it found no error. The rest serves the same command line: the help texts, the
 * pairing token added to a stream's URL, and an exit code that reflects whether the output could
 * be written.
 */
#include "app/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "host/lib.h"
#include "runtime/audio/audio_session.h"

namespace velqa::app {

namespace {

// Accepts a decimal number only if the whole string is used and the value lies in lo..hi, both
// included: "30" passes, "30fps" stops at the f and fails. *out is written on success only.
bool parseInt(const std::string& s, long long lo, long long hi, long long* out) {
  // Needed because strtoll on an empty string leaves `end` at the terminator, which would pass
  // below as a valid 0.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an older error would otherwise look
  // like one of this call.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The real-number counterpart of parseInt, with the same rules; exponents such as 1e2 are
// accepted.
bool parseReal(const std::string& s, double lo, double hi, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // The isfinite test is needed for "nan", which strtod accepts: comparisons with NaN are false,
  // so the range test alone would let it through.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "640x360" splits at index 3 into "640" and "360". In "640x360x2" the second part is "360x2",
// which parseInt refuses.
bool parseSize(const std::string& s, int* w, int* h) {
  const size_t x = s.find_first_of("xX");
  if (x == std::string::npos) return false;
  long long a = 0, b = 0;
  // Both halves are checked before either output is written, so a bad height does not leave a new
  // width behind.
  if (!parseInt(s.substr(0, x), 16, 8192, &a) || !parseInt(s.substr(x + 1), 16, 8192, &b)) {
    return false;
  }
  *w = static_cast<int>(a);
  *h = static_cast<int>(b);
  return true;
}

using Setter = std::function<std::string(const std::string&)>;  // returns an error or ""
using Flags = std::map<std::string, bool*>;                     // options that take no value

// The arguments of a command (from args[2] on) that take one file: the first argument that
// is neither an option nor the value of one of `valued` becomes `file`; the rest is returned
// for the option table.
std::vector<std::string> positionalFile(const std::vector<std::string>& args,
                                        const std::set<std::string>& valued, std::string* file) {
  // Expects *file to be empty on entry, since an empty name is what marks the file as not yet
  // found.
  std::vector<std::string> rest;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // In "--frames out.json song.wav" the pair is moved over together, so out.json is not mistaken
    // for the file. An option at the very end has no value to take; it falls to the next branch,
    // and applyOptions reports the missing value.
    if (valued.count(a) && i + 1 < args.size()) {
      rest.push_back(a);
      rest.push_back(args[++i]);
    } else if (a.rfind("-", 0) == 0 || !file->empty()) {
      // A second plain argument lands here too, and applyOptions then refuses it as unexpected. A
      // file whose name begins with a dash counts as an option unless it is written with a path,
      // as in ./-song.wav.
      rest.push_back(a);
    } else {
      *file = a;
    }
  }
  return rest;
}

// Walks "--name value" and "--name=value" pairs against a table of setters, and bare flags.
std::string applyOptions(const std::vector<std::string>& args, size_t from,
                         const std::map<std::string, Setter>& setters, bool* wantsHelp,
                         const Flags& flags = {}) {
  // Stops at the first problem and returns its text; options before it have already been stored,
  // so the caller must discard them on error.
  for (size_t i = from; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--help" || a == "-h") {
      *wantsHelp = true;
      // The walk goes on after --help, so a mistake later on the line is still reported, and the
      // callers let that error win over the help.
      continue;
    }
    // Flags are matched before any "=" is split off, so "--director=1" is not recognised as the
    // flag and ends as an unknown option.
    if (const auto flag = flags.find(a); flag != flags.end()) {
      *flag->second = true;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    if (a.rfind("--", 0) == 0) {
      const size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        inlineValue = true;
      }
    }
    const auto it = setters.find(a);
    if (it == setters.end()) {
      // The dash decides only the wording: a mistyped option or a stray word.
      if (a.rfind("-", 0) == 0) return "unknown option '" + a + "'";
      return "unexpected argument '" + a + "'";
    }
    // "--world=" counts as a value that is given but empty, and the setter judges it, whereas
    // "--world" at the end of the line has no value at all.
    if (!inlineValue) {
      if (i + 1 >= args.size()) return "option '" + a + "' needs a value";
      // The next argument is taken whatever it looks like: "--seed -1" hands "-1" to the setter,
      // which refuses it by range.
      value = args[++i];
    }
    const std::string err = it->second(value);
    if (!err.empty()) return "option '" + a + "': " + err;
  }
  return "";
}

}  // namespace

// args[0] is the program's name, so the command word is at index 1, and the size is tested before
// each access. The result gets either an error or a command, not both.
ParseResult parseCommandLine(const std::vector<std::string>& args) {
  ParseResult r;
  Command cmd;
  // Index where the options begin: 1 when no command word precedes them, as for the window, and 2
  // for render.
  size_t first = 1;
  if (args.size() > 1 && (args[1] == "--version" || args[1] == "-V")) {
    cmd.kind = CommandKind::Version;
    if (args.size() > 2) {
      r.error = "unexpected argument '" + args[2] + "'";
      return r;
    }
    r.command = cmd;
    return r;
  }
  bool wantsHelp = false;
  std::string err;
  if (args.size() > 1 && args[1] == "render") {
    cmd.kind = CommandKind::Render;
    first = 2;
    // The setters capture this reference and write straight into `cmd`. They may store a value
    // before judging it, because an error drops `cmd` as a whole.
    RenderOptions& o = cmd.render;
    const std::map<std::string, Setter> setters = {
        {"--world",
         [&](const std::string& v) {
           o.world = v;
           return v.empty() ? "an id is needed" : "";
         }},
        {"--img",
         [&](const std::string& v) {
           o.picture = v;
           return v.empty() ? "a picture is needed" : "";
         }},
        {"--seconds",
         [&](const std::string& v) {
           // Remembered apart from the value, so that a duration equal to the default can be told
           // from none given.
           o.secondsGiven = true;
           return parseReal(v, 1e-3, 86400, &o.seconds)
                      ? ""
                      : "a duration in seconds (up to 86400) is needed";
         }},
        {"--fps",
         [&](const std::string& v) {
           long long n = 0;
           // The number is parsed into a local, which keeps the option at its old value when the
           // text is refused.
           if (!parseInt(v, 1, 240, &n)) return "a frame rate from 1 to 240 is needed";
           o.fps = static_cast<int>(n);
           return "";
         }},
        {"--size",
         [&](const std::string& v) {
           return parseSize(v, &o.width, &o.height) ? "" : "WIDTHxHEIGHT, each 16..8192, is needed";
         }},
        {"--seed",
         [&](const std::string& v) {
           long long n = 0;
           // 2^53 is the limit up to which a double represents every whole number exactly, so a
           // seed in this range survives a trip through one.
           if (!parseInt(v, 0, (1LL << 53), &n)) return "a whole number is needed";
           o.seed = static_cast<unsigned long long>(n);
           return "";
         }},
        {"--out",
         [&](const std::string& v) {
           o.outDir = v;
           return v.empty() ? "a folder is needed" : "";
         }},
        {"--every",
         [&](const std::string& v) {
           long long n = 0;
           if (!parseInt(v, 1, 1000000, &n)) return "a whole number of at least 1 is needed";
           o.every = static_cast<int>(n);
           return "";
         }},
        {"--trace",
         [&](const std::string& v) {
           o.trace = v;
           return v.empty() ? "a file is needed" : "";
         }},
        {"--audio",
         [&](const std::string& v) {
           o.audio = v;
           return v.empty() ? "an audio file is needed" : "";
         }},
    };
    err = applyOptions(args, first, setters, &wantsHelp,
                       {{"--director", &o.director}, {"--no-flash-guard", &o.noFlashGuard}});
    // The last four characters decide between a video and a folder of frames. The test is
    // case-sensitive, and a name that is just ".mp4" is too short and counts as a folder.
    if (err.empty() && o.outDir.size() > 4 && o.outDir.substr(o.outDir.size() - 4) == ".mp4") {
      if (o.audio.empty()) {
        err = "a video (--out NAME.mp4) needs --audio FILE";
      } else if (o.width % 2 || o.height % 2) {
        // Applies to videos only: 640x361 is accepted when the frames go to a folder.
        err = "a video needs an even width and height";
      }
    }
    // Tested on the world's name, so the order of the two options on the line does not matter.
    if (err.empty() && o.director && !o.world.empty()) {
      err = "'--world' and '--director' exclude each other";
    }
    // Comes after all checks: --help beside a faulty option yields the error, not the help.
    if (wantsHelp && err.empty()) {
      cmd.kind = CommandKind::Help;
      cmd.helpTopic = "render";
    }
  } else if (args.size() > 1 && args[1] == "analyze") {
    cmd.kind = CommandKind::Analyze;
    AnalyzeOptions& o = cmd.analyze;
    // The one positional argument is the file; everything else goes through the option table.
    const std::vector<std::string> rest =
        positionalFile(args, {"--frames", "--map", "--play-map"}, &o.file);
    // Each name in this table must also be in the set given to positionalFile above. A valued
    // option missing there would have its value taken for the audio file.
    const std::map<std::string, Setter> setters = {
        {"--frames",
         [&](const std::string& v) {
           o.frames = v;
           return v.empty() ? "a file is needed" : "";
         }},
        {"--map",
         [&](const std::string& v) {
           o.map = v;
           return v.empty() ? "a file is needed" : "";
         }},
        {"--play-map",
         [&](const std::string& v) {
           o.playMap = v;
           return v.empty() ? "a file is needed" : "";
         }},
    };
    // Starts at 0, since positionalFile has already dropped the program's name and the command
    // word.
    err = applyOptions(rest, 0, setters, &wantsHelp);
    // Help is tested before the missing file, so "velqa analyze --help" works without one.
    if (wantsHelp && err.empty()) {
      cmd.kind = CommandKind::Help;
      cmd.helpTopic = "analyze";
    } else if (err.empty() && o.file.empty()) {
      err = "an audio file to analyse is needed";
    }
  } else if (args.size() > 1 && args[1] == "separate") {
    cmd.kind = CommandKind::Separate;
    SeparateOptions& o = cmd.separate;
    const std::vector<std::string> rest = positionalFile(args, {"--out"}, &o.file);
    // A bare flag can only set a bool to true, so the negative option gets a local of its own and
    // is inverted after the walk.
    bool noCache = false;
    const std::map<std::string, Setter> setters = {
        {"--out",
         [&](const std::string& v) {
           o.outDir = v;
           return v.empty() ? "a folder is needed" : "";
         }},
    };
    err = applyOptions(rest, 0, setters, &wantsHelp, {{"--no-cache", &noCache}});
    o.cache = !noCache;
    if (wantsHelp && err.empty()) {
      cmd.kind = CommandKind::Help;
      cmd.helpTopic = "separate";
    } else if (err.empty() && o.file.empty()) {
      // The file is asked for before the folder, so a line lacking both names the file first.
      err = "an audio file to separate is needed";
    } else if (err.empty() && o.outDir.empty()) {
      err = "an output folder (--out DIR) is needed";
    }
  } else if (args.size() > 1 && args[1] == "cast") {
    cmd.kind = CommandKind::Cast;
    CastOptions& o = cmd.cast;
    // --secure takes no value: it is taken out before the table walk.
    std::vector<std::string> rest(args.begin(), args.begin() + 2);
    // --secure may stand anywhere after the command word; the remaining arguments keep their
    // order.
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--secure")
        o.secure = true;
      else
        rest.push_back(args[i]);
    }
    const std::map<std::string, Setter> setters = {
        {"--source",
         [&](const std::string& v) {
           o.source = v;
           return v.empty() ? "a source id is needed" : "";
         }},
        {"--port",
         [&](const std::string& v) {
           long long n = 0;
           // Port 0 is allowed on purpose: it leaves the choice to the system.
           if (!parseInt(v, 0, 65535, &n)) return "a port from 0 to 65535 is needed";
           o.port = static_cast<int>(n);
           return "";
         }},
    };
    // Starts at 2 because `rest` was begun with the program's name and the command word.
    err = applyOptions(rest, 2, setters, &wantsHelp);
    if (wantsHelp && err.empty()) {
      cmd.kind = CommandKind::Help;
      cmd.helpTopic = "cast";
    }
  } else if (args.size() > 1 && args[1] == "host") {
    cmd.kind = CommandKind::Host;
    // Help is recognised only directly after "host"; in a later place it would be taken as the
    // command's argument.
    const bool help = args.size() > 2 && (args[2] == "--help" || args[2] == "-h");
    if (help || args.size() < 3) {
      // The kind set below has no effect in this case, since a non-empty error is returned in
      // place of the command.
      if (!help) err = "velqa host needs a command name";
      cmd.kind = CommandKind::Help;
      cmd.helpTopic = "host";
    } else if (args.size() > 4) {
      // One name and at most one argument are allowed, so the JSON has to reach the program as a
      // single quoted word, for example '{"sourceId":"system"}'.
      err = "unexpected argument '" + args[4] + "'";
    } else {
      cmd.host.name = args[2];
      // Passed on as raw text; whether it is valid JSON is not checked here.
      if (args.size() > 3) cmd.host.args = args[3];
    }
  } else {
    // Anything that is not a command word opens the window, including no arguments at all. A first
    // word that matches no command is thus taken as a file to play, and a file called "render" has
    // to be given as ./render.
    WindowOptions& o = cmd.window;
    const std::map<std::string, Setter> setters = {
        {"--world",
         [&](const std::string& v) {
           o.world = v;
           return v.empty() ? "an id is needed" : "";
         }},
        {"--img",
         [&](const std::string& v) {
           o.picture = v;
           return v.empty() ? "a picture is needed" : "";
         }},
        {"--trace",
         [&](const std::string& v) {
           o.trace = v;
           return v.empty() ? "a file is needed" : "";
         }},
        {"--source",
         [&](const std::string& v) {
           o.source = v;
           return v.empty() ? "a source is needed" : "";
         }},
        {"--native-cushion",
         [&](const std::string& v) {
           double ms = 0;
           // Parsed into a local, so the option is set only by a valid value.
           if (!parseReal(v, 5, 500, &ms)) return "milliseconds from 5 to 500 are needed";
           o.nativeCushionMs = ms;
           return "";
         }},
        {"--token-file",
         [&](const std::string& v) {
           o.tokenFile = v;
           return v.empty() ? "a file is needed" : "";
         }},
    };
    // `velqa FILE` plays that file (a file manager opens audio files this way); the files are
    // the arguments that are neither options nor an option's value.
    std::vector<std::string> rest(args.begin(), args.begin() + std::min(args.size(), first));
    // Unlike positionalFile, this walk collects every plain argument, because several files
    // together form a stem set.
    std::vector<std::string> files;
    for (size_t i = first; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Asks the setter table itself which options take a value, so a new entry there needs no
      // second list.
      if (setters.count(a) && i + 1 < args.size()) {
        rest.push_back(a);
        rest.push_back(args[++i]);
      } else if (a.rfind("-", 0) == 0) {
        rest.push_back(a);
      } else {
        files.push_back(a);
      }
    }
    err = applyOptions(rest, first, setters, &wantsHelp,
                       {{"--director", &o.director},
                        {"--no-flash-guard", &o.noFlashGuard},
                        {"--bare", &o.bare},
                        {"--gallery", &o.gallery}});
    // `--source a.wav,b.wav,...` names a stem set (a LAN stream's URL keeps its commas).
    if (err.empty() && o.source.find(',') != std::string::npos && o.source.rfind("ws://", 0) != 0) {
      // Cuts at the commas and skips empty pieces. For "a.wav,,b.wav" the commas are at 5 and 6:
      // the first piece is 0..4, the second is empty, and the third runs from 7 to the end at 12,
      // where `at` becomes 13 and the loop stops.
      for (size_t at = 0; at <= o.source.size();) {
        const size_t comma = std::min(o.source.find(',', at), o.source.size());
        if (comma > at) o.stems.push_back(o.source.substr(at, comma - at));
        at = comma + 1;
      }
      // The names now live in `stems`; leaving the joined text in `source` would describe the same
      // input twice.
      o.source.clear();
      if (!files.empty()) err = "a file and '--source' exclude each other";
      // Counted after empty pieces are dropped, so "a.wav," has one stem and is refused.
      if (o.stems.size() < 2) err = "a stem set needs at least two files";
    }
    // Runs after the comma split on purpose: a single file given by name goes into `source`
    // unsplit, so "song, live.wav" stays one file.
    if (err.empty() && !files.empty()) {
      if (!o.source.empty() || !o.stems.empty()) {
        err = "a file and '--source' exclude each other";
      } else if (files.size() == 1) {
        o.source = files.front();
      } else {
        o.stems = files;  // several files at once are the stems of one song
      }
    }
    // No topic is set here, so helpText answers with the general text.
    if (wantsHelp && err.empty()) cmd.kind = CommandKind::Help;
  }
  if (!err.empty()) {
    r.error = err;
    return r;
  }
  r.command = cmd;
  return r;
}

// A topic that matches none of the cases gets the general text at the end. The defaults and ranges
// quoted in these strings are plain text, repeated from the option structs and the setters, so a
// change there has to be made here as well.
std::string helpText(const std::string& topic) {
  // Held as a std::string so that + joins it with the literals around it; two bare literals cannot
  // be added.
  const std::string version = host::APP_VERSION;
  if (topic == "render") {
    return "usage: velqa render [options]\n"
           "\n"
           "Renders a world headless, on a fixed frame clock, to PNG frames and a trace.\n"
           "\n"
           "  --world ID      the world to render (default: the first world)\n"
           "  --img FILE      the picture Living Painting brings to life (with FILE-depth.png\n"
           "                  beside it for its relief)\n"
           "  --director      render the director's journey through both volumes instead\n"
           "                  of one world; its choices follow --seed\n"
           "  --seconds S     how long to render (default 10)\n"
           "  --fps N         frames per second of the frame clock, 1..240 (default 30)\n"
           "  --size WxH      picture size in pixels (default 640x360)\n"
           "  --seed N        seed of every random choice (default 1)\n"
           "  --audio FILE    render in step with this song's own analysis and track map\n"
           "                  (FILE.map.json beside it when valid, else made first); without\n"
           "                  --seconds the whole song\n"
           "  --audio A.wav,B.wav,...  a stem set: its mix is the song, and the voices and\n"
           "                  sources come from the stems (file names say which is which)\n"
           "  --out DIR       write frame_00000.png, frame_00001.png, ... into DIR\n"
           "  --out NAME.mp4  with --audio: write an H.264 video with the song as its sound\n"
           "  --every K       write every K-th frame only (default 1)\n"
           "  --trace FILE    write one JSON object per frame to FILE\n"
           "  --no-flash-guard  let flashes through (the guard keeps to three a second)\n"
           "  -h, --help      show this help\n";
  }
  if (topic == "separate") {
    return "usage: velqa separate FILE --out DIR [--no-cache]\n"
           "\n"
           "Separates a song into four stems with the built-in spectral separator and writes\n"
           "them as DIR/drums.wav, DIR/bass.wav, DIR/vocals.wav and DIR/other.wav (32-bit\n"
           "float, 44100 Hz), showing its progress on standard error. Separated songs are\n"
           "kept in the stem cache (the last three); --no-cache neither reads nor fills it.\n";
  }
  if (topic == "analyze") {
    return "usage: velqa analyze FILE [options]\n"
           "\n"
           "Analyses an audio file (WAV, FLAC, OGG, MP3, or the sound track of an MP4, M4A or\n"
           "WebM file) at 60 frames per second and prints one JSON object: tempo, beats,\n"
           "downbeats, key and sections.\n"
           "\n"
           "  --frames FILE   also write one JSON object per analysed frame to FILE\n"
           "  --map FILE      also write the track's map (beats, bars, sections, energy) to FILE;\n"
           "                  velqa FILE plays a song with FILE.map.json beside it in step\n"
           "  --play-map FILE analyse as the player would with this track map loaded\n"
           "  -h, --help      show this help\n";
  }
  if (topic == "cast") {
    // The port quoted below repeats the default in CastOptions.
    return "usage: velqa cast [--source ID] [--secure] [--port N]\n"
           "\n"
           "Casts a capture source to the local network until interrupted. The first line of\n"
           "standard output is the cast's JSON record (port, sampleRate, channels, ip, token, "
           "url).\n"
           "\n"
           "  --source ID     system (default), cap:DEVICE or pid:PROCESS (see velqa host\n"
           "                  audio_list_sources)\n"
           "  --secure        receivers must present a fresh six-digit token (?token=DIGITS)\n"
           "  --port N        the port to serve on (default 7780; 0 lets the system choose)\n"
           "  -h, --help      show this help\n";
  }
  if (topic == "host") {
    return "usage: velqa host NAME [JSON-ARGS]\n"
           "       velqa host -   (commands from standard input, one \"NAME [JSON]\" or\n"
           "                       \"wait SECONDS\" a line; one JSON result a line)\n"
           "\n"
           "Runs one host command and prints its JSON result; an error goes to standard error\n"
           "with a non-zero exit. Commands: app_flavor, audio_permission,\n"
           "audio_request_permission, audio_list_sources, audio_start {\"sourceId\"},\n"
           "audio_stop, audio_cast_start {\"sourceId\", \"secure\"}, tvcast_browse_start,\n"
           "tvcast_browse_stop, tvcast_devices, tvcast_status,\n"
           "tvcast_connect {\"name\", \"host\", \"port\"}, tvcast_disconnect.\n";
  }
  return "VELQA Art " + version +
         " - a music visualiser\n"
         "\n"
         "usage: velqa [options] [FILE]     open the player window (playing FILE)\n"
         "       velqa render [options]     render frames headless (see velqa render --help)\n"
         "       velqa analyze FILE         analyse an audio file (see velqa analyze --help)\n"
         "       velqa separate FILE --out DIR  split a song into four stems\n"
         "       velqa cast [options]       cast a capture source to the local network\n"
         "       velqa host NAME [JSON]     run one host command and print its result\n"
         "\n"
         "Window options:\n"
         "  --world ID      show this world pinned (default: starfarer)\n"
         "  --img FILE      the picture Living Painting brings to life\n"
         "  --gallery       open the world gallery (with --world: that world focused)\n"
         "  --bare          no controls on screen: a clean picture\n"
         "  --director      start the director's journey through both volumes\n"
         "  --trace FILE    write one JSON object per frame to FILE\n"
         "  --source ID     listen to a source: system, cap:DEVICE, pid:N, an audio file,\n"
         "                  a stem set A.wav,B.wav,... (file names say which stem is which)\n"
         "                  or a LAN stream ws://HOST:PORT[?token=...]\n"
         "  --no-flash-guard  let flashes through (the guard keeps to three a second)\n"
         "  --native-cushion MS  audio held back to smooth the capture of this computer's\n"
         "                  sound (default 20; 40 rides out a busy machine better)\n"
         "  --token-file F  the LAN stream's pairing token, read from file F; without it the\n"
         "                  token may come from the environment variable VELQA_CAST_TOKEN.\n"
         "                  Either keeps the token off the command line, which every local\n"
         "                  user can read; a token in the URL is used as it is\n"
         "\n"
         "  -V, --version   print the version\n"
         "  -h, --help      show this help\n"
         "\n"
         "Keys in the window: F or F11 toggles full screen, Esc leaves it; Space fires a\n"
         "transition on the next beat while the director drives; Ctrl+Alt+D switches the\n"
         "worlds between detected instruments and raw voices.\n"
         "Drop a file on the window to play it.\n";
}

// Yields the source to open, with the pairing token added when it is a LAN stream that has none. A
// token file takes precedence over the environment's token, and a file that cannot be read is an
// error, not a reason to fall back on the environment.
SourceResult sourceWithToken(const WindowOptions& options, const char* envToken) {
  SourceResult r{options.source, ""};
  std::string token;
  if (!options.tokenFile.empty()) {
    std::ifstream f(options.tokenFile);
    std::string line;
    // Only the first line is used. A file of zero bytes fails here as unreadable, while one whose
    // first line is blank gets the "is empty" message further down.
    if (!f || !std::getline(f, line)) {
      r.error = "cannot read the token file " + options.tokenFile;
      return r;
    }
    token = line;
  } else if (envToken) {
    token = envToken;
  }
  // Surrounding blanks (a final line feed, a carriage return) are not part of a token.
  const size_t first = token.find_first_not_of(" \t\r\n");
  // Cuts from the first to the last non-blank character: for " 123456\r" these are at 1 and 6,
  // which gives a length of 6.
  token = first == std::string::npos
              ? std::string()
              : token.substr(first, token.find_last_not_of(" \t\r\n") - first + 1);
  if (token.empty()) {
    // An empty token file is an error because the user named it; an empty environment variable
    // simply counts as no token.
    if (!options.tokenFile.empty()) r.error = "the token file " + options.tokenFile + " is empty";
    return r;
  }
  // Other sources take no token and pass unchanged. The token file has been read by now, so a bad
  // one is reported whatever the source is.
  if (r.source.rfind("ws://", 0) != 0) return r;
  const size_t q = r.source.find('?');
  if (q != std::string::npos) {
    // A URL that carries a token already keeps it.
    std::string query = "&" + r.source.substr(q + 1);
    // The "&" put in front of the query lets one search find the parameter in first place as well
    // as later, without matching a longer name that merely ends in "token".
    if (query.find("&token=") != std::string::npos) return r;
  }
  r.source += (q == std::string::npos ? "?token=" : "&token=") + runtime::urlEncode(token);
  return r;
}

// Meant for the very end, after the last output: data still in a buffer can fail to be written
// even though every earlier print seemed to succeed.
int checkedExit(int code) {
  // Cleared so that an unrelated older error is not reported as the cause.
  errno = 0;
  // cout goes first, because by default it passes its text on to stdout's buffer, which is flushed
  // next.
  std::cout.flush();
  // ferror catches a write that failed earlier, when the flush now has nothing left to do and
  // succeeds.
  const bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!failed) return code;
  // Saved before fprintf, which may change errno itself. It is 0 when the failure happened before
  // this function, and then the general wording is used.
  const int e = errno;
  std::fprintf(stderr, "velqa: cannot write the output: %s\n",
               e != 0 ? std::strerror(e) : "write failed");
  // Lost output turns success into 1, while a command that had already failed keeps its own code.
  return code == 0 ? 1 : code;
}

}  // namespace velqa::app
