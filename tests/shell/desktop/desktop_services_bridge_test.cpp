// The window, webview, image, menu and tray services through the real program's JSON-lines
// bridge: the headless screen's fixed values, the resource ids, the refusals, and a menu
// popped up as a prompt the test answers as the user would.
#include "common/text/base64.hpp"
#include "shell/desktop/image.hpp"
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <sstream>

namespace desktop_services_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
using namespace std::chrono_literals;

// One program for one test, with its own folder tree. `root` is declared before `p`, so on
// destruction the process object goes first and the folder it works in goes after it. The cache
// folder is created before the process object, so tests can write image files there straight away.
// call() and value() wait for the reply; start() and reply() split the two halves for calls that
// need something done in between.
struct Harness {
  testsupport::TempDir root;
  std::unique_ptr<BridgeProcess> p;
  Harness() {
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(root.path());
    std::filesystem::create_directories(cache());
    p = std::make_unique<BridgeProcess>(o);
    // Not fatal, since gtest's fatal assertions return from the function and cannot be used in a
    // constructor. If the program does not get ready, the test is marked failed but goes on.
    EXPECT_TRUE(p->wait_ready());
  }
  // The application's cache folder: image files are read within the fs service's scope.
  std::filesystem::path cache() const { return root.path() / "home/.cache/tech.tessary.quorvane"; }
  // `extra` carries members that belong beside the body in the message, not inside it; the image
  // tests pass `bodyBase64` this way.
  Json call(const std::string& cmd, const Json& body = Json::object(), const Json& extra = Json::object()) {
    return p->invoke(cmd, body, 30s, extra);
  }
  // The value of a call that must succeed.
  Json value(const std::string& cmd, const Json& body = Json::object()) {
    // A refused call is recorded as a failure but does not stop the test, because a function that
    // returns a value cannot use a fatal assertion. The result is then null, so a comparison with
    // nullptr that follows would still hold; the failure is the one reported here.
    Json r = call(cmd, body);
    EXPECT_EQ(r["ok"], true) << cmd << " " << body.dump() << ": " << r.dump();
    return r.value("value", Json());
  }
  // Sends the call and returns its id at once, without reading any reply. The first id is 1000,
  // the next 1001. Needed for calls such as a popup, whose reply depends on an answer the test has
  // yet to send.
  int start(const std::string& cmd, const Json& body) {
    p->send(Json{{"type", "invoke"}, {"id", next}, {"cmd", cmd}, {"body", body}});
    return next++;
  }
  // Matches on the id as well as the type, so replies to other calls are passed over. After 60
  // seconds without a match it gives an object with an error text, so the caller's checks fail
  // with a readable message and no empty optional is dereferenced.
  Json reply(int id) {
    auto r = p->wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; }, 60s);
    return r ? *r : Json{{"error", "<no reply>"}};
  }
  // Waits up to 60 seconds for a line of this type and gives an empty optional when none comes, so
  // callers check it before use. The popup and tray loops call it once a round and rely on getting
  // that round's line, not an earlier one.
  std::optional<Json> next_line(const std::string& type) {
    return p->wait_for([type](const Json& j) { return j.value("type", "") == type; }, 60s);
  }
  // Shared by start() and by the test that builds its message by hand, so that two calls in one
  // harness do not get the same id.
  int next = 1000;
};

// One call and the reply it must get. In a row, a body written `{}` is a default Json, which is
// null, whereas call() without a body sends an empty object; both stand for a call without
// arguments.
struct Case {
  const char* what;
  std::string cmd;
  Json body;
  bool ok;
  Json expected;  // the value, or the error text
};

// Rows run in order against one program, so a row sees what the rows before it changed, and moving
// one can break those after it. A mismatch does not stop the table.
void run_table(Harness& h, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Json r = h.call(c.cmd, c.body);
    EXPECT_EQ(r["ok"], c.ok) << c.what << ": " << r.dump();
    // `r` is not const, so reading a member the reply lacks gives null and does not fail by
    // itself. A row that expects nullptr would accept such a reply, which is why `ok` is compared
    // separately above.
    EXPECT_EQ(r[c.ok ? "value" : "error"], c.expected) << c.what;
  }
}

// The one screen of the headless program. The work area equals the whole size, so a maximized
// window is expected to measure 1920 x 1080 at 0, 0.
const Json kMonitor = {{"name", "headless"},
                       {"position", {{"x", 0}, {"y", 0}}},
                       {"size", {{"width", 1920}, {"height", 1080}}},
                       {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}}},
                       {"scaleFactor", 1.0}};

// The inverse of list_of(): a list of numbers back to a string, 255 becoming the byte 0xff. An
// element that is not a number throws, and a null value gives an empty string.
std::string bytes_of(const Json& list) {
  std::string out;
  for (const auto& b : list) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}
// The loop variable is unsigned so that the byte 0xff enters the list as 255. As a plain char it
// could be -1, which the image service would not take for a byte.
Json list_of(std::string_view bytes) {
  Json out = Json::array();
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

// A small PNG file announcing width x height pixels: a header and a few bytes of pixel data.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  // PNG stores its numbers with the highest byte first: 4096 is written 00 00 10 00.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The length in front counts the data alone, while the checksum covers the type and the data.
  // For the 13 bytes of an IHDR the length field says 13 and the chunk takes 4 + 4 + 13 + 4 = 25
  // bytes.
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
  };
  std::string zeros(4096, '\0');
  // compressBound() gives the worst case to allocate. compress() then writes the real size back
  // into `packed_size`, and the resize below cuts the unused tail that would otherwise end up in
  // the chunk.
  uLongf packed_size = compressBound(zeros.size());
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(zeros.data()),
           zeros.size());
  packed.resize(packed_size);
  // The lengths 8 and 5 are passed because the header bytes contain NULs, where a string made from
  // a bare literal would stop. Width and height go in as given, without regard to the 4096 bytes
  // of pixel data, so the header can announce far more than the file holds.
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5)) +
         chunk("IDAT", packed) + chunk("IEND", "");
}
// A grey progressive JPEG of side x side pixels whose one DC scan comes `scans` times: each
// block is one bit of a one-code Huffman table, so the file stays small while every scan
// costs the decoder a pass over the whole picture.
std::string jpeg_of_scans(std::uint16_t side, std::size_t scans) {
  auto be16 = [](std::size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; };
  // A JPEG segment's length counts its own two bytes but not the marker, hence the + 2: a body of
  // 65 bytes is announced as 67.
  auto segment = [&](char marker, const std::string& body) { return std::string("\xff") + marker + be16(body.size() + 2) + body; };
  std::string out("\xff\xd8", 2);
  out += segment('\xdb', std::string(1, '\0') + std::string(64, '\x01'));                            // DQT
  out += segment('\xc2', std::string("\x08", 1) + be16(side) + be16(side) + std::string("\x01\x01\x11\x00", 4));  // SOF2
  out += segment('\xc4', std::string("\x00\x01", 2) + std::string(15, '\0') + std::string(1, '\0'));  // DHT: one code
  // One bit a block, eight blocks a byte: side 64 gives 8 x 8 = 64 blocks and 8 bytes of zeros a
  // scan, side 2048 gives 65536 blocks and 8192 bytes. Both divisions round down, so `side` must
  // be a multiple of 8 with a block count that is a multiple of 8 too; at side 8 the scan would
  // hold no data.
  const std::size_t blocks = (side / 8u) * (side / 8u);
  const std::string scan = segment('\xda', std::string("\x01\x01\x00\x00\x00\x00", 6)) + std::string(blocks / 8, '\0');
  // The same scan is appended again and again, so the file grows in step with `scans`: at side 64
  // a scan is a 10-byte segment and 8 bytes of data, so 1000 of them take 18000 bytes.
  for (std::size_t i = 0; i < scans; ++i) out += scan;
  return out + "\xff\xd9";
}

// A PNG chunk of that type and data.
std::string png_chunk(const std::string& type, const std::string& data) {
  // The same layout as the `chunk` lambda in png_claiming(): length, type, data, checksum, with
  // numbers highest byte first. A change to one belongs in the other as well.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

// A PNG file of the image, with `texts` zTXt chunks after its header, each inflating to
// `inflated` bytes of text.
std::string png_with_texts(const shell::Image& image, int texts, std::size_t inflated) {
  // Encoded by the program's own code, so the file is one its decoder must take before the text
  // chunks are added. The check does not stop the function, and the lines below need `png` to hold
  // a value.
  auto png = shell::encode_png(image);
  EXPECT_TRUE(png);
  const std::string letters(inflated, 'a');
  uLongf packed_size = compressBound(letters.size());
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(letters.data()),
           letters.size());
  packed.resize(packed_size);
  // The explicit 9 keeps both NULs after the keyword: the one that ends it and the byte that names
  // the compression method. The chunk is built once and repeated, so its text is compressed a
  // single time.
  const std::string text = png_chunk("zTXt", std::string("Comment\0\0", 9) + packed);
  // The cut falls at 33 because the signature takes 8 bytes and the IHDR chunk 25. IHDR has to
  // stay the first chunk, so the texts can go in no earlier than this.
  std::string out = png->substr(0, 33);  // the signature and IHDR
  for (int i = 0; i < texts; ++i) out += text;
  return out + png->substr(33);
}

// The program's memory as /proc tells it, in KiB: resident now ("VmRSS") or at its peak
// since the last reset ("VmHWM").
std::size_t memory_kib(int pid, const std::string& key) {
  // A line reads like "VmRSS:   1234 kB". Matching the key with its colon avoids longer names that
  // start alike, and std::stoul skips the blanks and stops before the unit. A key that is not
  // found gives 0; callers subtract unsigned values, so a missing peak would wrap round to a huge
  // number and fail their bound.
  std::istringstream in(testsupport::read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
  return 0;
}
// Starts the peak over from what is resident now.
void reset_peak(int pid) { testsupport::write_text("/proc/" + std::to_string(pid) + "/clear_refs", "5"); }

// A 1 x 1 GIF of `frames` frames.
std::string gif_of_frames(std::size_t frames) {
  // The length 19 is given because the header contains NULs. It holds one colour table that the
  // frames share, which keeps a frame down to 15 bytes.
  std::string out("GIF89a\x01\x00\x01\x00\x80\x00\x00" "\x00\x00\x00\xff\xff\xff", 19);
  const std::string frame("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
  // The file takes 19 + 15 x frames + 1 bytes, so 1001 frames need only 15035. Many frames cost
  // the sender little, which is what the frame bound is about.
  for (std::size_t i = 0; i < frames; ++i) out += frame;
  return out + "\x3b";
}
}  // namespace

TEST(DesktopServicesBridge, WindowAndWebviewOnTheHeadlessScreen) {
  Harness h;
  const Json size = {{"width", 1440}, {"height", 900}};
  // The window is centred on the 1920 x 1080 screen: (1920 - 1440) / 2 = 240 and (1080 - 900) / 2
  // = 90.
  const Json centred = {{"x", 240}, {"y", 90}};
  // These rows read state and change none of it that a later row checks. Without a label the call
  // means the window "main". The right edge of the screen is exclusive: x = 1919.5 is on the
  // monitor, x = 1920 is not, and a point off every monitor gives null, not an error. A missing
  // argument and one of the wrong type are refused with different messages.
  run_table(h, {
      {"title", "plugin:window|title", {}, true, "Quorvane"},
      {"title of the window named", "plugin:window|title", {{"label", "main"}}, true, "Quorvane"},
      {"inner size", "plugin:window|inner_size", {}, true, size},
      {"outer size: no frame", "plugin:window|outer_size", {}, true, size},
      {"inner position: centred", "plugin:window|inner_position", {}, true, centred},
      {"outer position", "plugin:window|outer_position", {}, true, centred},
      {"scale factor", "plugin:window|scale_factor", {}, true, 1.0},
      {"theme", "plugin:window|theme", {}, true, "light"},
      {"visible", "plugin:window|is_visible", {}, true, true},
      {"focused", "plugin:window|is_focused", {}, true, true},
      {"maximized", "plugin:window|is_maximized", {}, true, false},
      {"fullscreen", "plugin:window|is_fullscreen", {}, true, false},
      {"minimized", "plugin:window|is_minimized", {}, true, false},
      {"decorated", "plugin:window|is_decorated", {}, true, true},
      {"resizable", "plugin:window|is_resizable", {}, true, true},
      {"maximizable", "plugin:window|is_maximizable", {}, true, true},
      {"minimizable", "plugin:window|is_minimizable", {}, true, true},
      {"closable", "plugin:window|is_closable", {}, true, true},
      {"enabled", "plugin:window|is_enabled", {}, true, true},
      {"always on top", "plugin:window|is_always_on_top", {}, true, false},
      {"current monitor", "plugin:window|current_monitor", {}, true, kMonitor},
      {"primary monitor", "plugin:window|primary_monitor", {}, true, kMonitor},
      {"monitors", "plugin:window|available_monitors", {}, true, Json::array({kMonitor})},
      {"monitor at a point", "plugin:window|monitor_from_point", {{"x", 1919.5}, {"y", 0}}, true, kMonitor},
      {"no monitor off screen", "plugin:window|monitor_from_point", {{"x", 1920}, {"y", 10}}, true, nullptr},
      {"no monitor left of the screen", "plugin:window|monitor_from_point", {{"x", -1}, {"y", 10}}, true, nullptr},
      {"point needs numbers", "plugin:window|monitor_from_point", {{"x", "10"}, {"y", 10}}, false,
       "invalid args `x` for command `monitor_from_point`: invalid type, expected a number"},
      {"point needs y", "plugin:window|monitor_from_point", {{"x", 10}}, false,
       "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing required key y"},
      {"cursor", "plugin:window|cursor_position", {}, true, Json{{"x", 0}, {"y", 0}}},
      {"windows", "plugin:window|get_all_windows", {}, true, Json::array({"main"})},
      {"no activities here", "plugin:window|activity_name", {}, false, "activity_name is not supported on this platform"},
      {"no scenes here", "plugin:window|scene_identifier", {}, false,
       "scene_identifier is not supported on this platform"},
      {"unknown window", "plugin:window|is_visible", {{"label", "other"}}, false, "window not found: other"},
      {"label must be text", "plugin:window|title", {{"label", 1}}, false,
       "invalid args `label` for command `title`: invalid type, expected a string"},
      {"webviews", "plugin:webview|get_all_webviews", {}, true,
       Json::array({{{"label", "main"}, {"windowLabel", "main"}}})},
      {"webview position", "plugin:webview|webview_position", {}, true, Json{{"x", 0}, {"y", 0}}},
      {"webview size", "plugin:webview|webview_size", {}, true, size},
      {"devtools", "plugin:webview|internal_toggle_devtools", {}, true, nullptr},
      {"unknown webview", "plugin:webview|webview_size", {{"label", "x"}}, false, "webview not found: x"},
  });

  // The title bar's toggle: maximized fills the screen; toggled again, back where it was.
  EXPECT_EQ(h.value("plugin:window|internal_toggle_maximize"), nullptr);
  // The toggle itself answers null, so its effect has to be read back through the getters, here
  // and after the second toggle.
  EXPECT_EQ(h.value("plugin:window|is_maximized"), true);
  EXPECT_EQ(h.value("plugin:window|inner_size"), (Json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(h.value("plugin:window|outer_position"), (Json{{"x", 0}, {"y", 0}}));
  // The webview fills the window, so it must take the new size along with it.
  EXPECT_EQ(h.value("plugin:webview|webview_size"), (Json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(h.value("plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_EQ(h.value("plugin:window|is_maximized"), false);
  // The position was 0, 0 while maximized, so this holds only if the place before maximizing was
  // kept.
  EXPECT_EQ(h.value("plugin:window|inner_position"), centred);
  // Setters are not granted: the access check refuses them before the service.
  EXPECT_EQ(h.call("plugin:window|maximize")["error"], "Command plugin:window|maximize not allowed by ACL");
}

TEST(DesktopServicesBridge, ImagesFromPixelsFilesAndBytes) {
  Harness h;
  // A 2 x 3 picture with every pixel different, written as a PNG file.
  std::string rgba;
  // For i = 5 the pixel is 200, 250, 16, 128. Odd pixels are half transparent: the bytes are
  // compared exactly below, so a path that multiplied colours by alpha and back would show up as
  // rounding.
  for (int i = 0; i < 6; ++i) rgba += std::string{static_cast<char>(40 * i), static_cast<char>(255 - i), '\x10',
                                                   static_cast<char>(i % 2 ? 0x80 : 0xff)};
  auto png = shell::encode_png(*shell::image_from_rgba(rgba, 2, 3));
  ASSERT_TRUE(png) << png.error();
  // The two files lie in the cache folder because from_path has to be able to read them. The text
  // file is for the refusal in the table below.
  const auto file = h.cache() / "icon.png";
  testsupport::write_text(file, *png);
  testsupport::write_text(h.cache() / "notes.txt", "not a picture");

  // Each way in gives the same pixels back.
  Json from_pixels = h.value("plugin:image|new", {{"rgba", list_of(rgba)}, {"width", 2}, {"height", 3}});
  Json from_path = h.value("plugin:image|from_path", {{"path", file.string()}});
  Json from_list = h.value("plugin:image|from_bytes", {{"bytes", list_of(*png)}});
  // The raw form: the file travels as base64 beside an empty body, not as a list of numbers inside
  // it. call() is used here because value() has no way to pass the extra member.
  Json raw = h.call("plugin:image|from_bytes", Json::object(), {{"bodyBase64", common::base64_encode(*png)}});
  ASSERT_EQ(raw["ok"], true) << raw.dump();
  // One loop for the four results, each with a resource id of its own reply. Size and pixels are
  // read back through that id, so the check covers what the program stored and not just what it
  // answered when the image was made.
  for (const Json& made : {from_pixels, from_path, from_list, raw["value"]}) {
    EXPECT_EQ(made["width"], 2);
    EXPECT_EQ(made["height"], 3);
    EXPECT_EQ(h.value("plugin:image|size", {{"rid", made["rid"]}}), (Json{{"width", 2}, {"height", 3}}));
    EXPECT_EQ(bytes_of(h.value("plugin:image|rgba", {{"rid", made["rid"]}})), rgba);
  }
  // Two limits hold together. 4194304 pixels is 2048 x 2048, so a picture of 4096 x 4096 keeps to
  // the side limit and still has four times too many pixels.
  const std::string big = "image of 100000 x 100000 pixels is too large (at most 4096 a side and 4194304 pixels)";
  // The size is checked before the data: 4097 x 1 with no bytes is reported as too large, not as a
  // mismatch. A 0 x 1 image with no bytes would match its size exactly, so it needs a refusal of
  // its own. Errors from from_path put "failed to read image" and the path in front of the reason
  // that from_bytes gives alone.
  run_table(h, {
      {"pixels must match the size", "plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, false,
       "RGBA data of 3 bytes does not match 1 x 1 pixels (4 bytes)"},
      {"no empty image", "plugin:image|new", {{"rgba", Json::array()}, {"width", 0}, {"height", 1}}, false,
       "image width and height must be at least 1"},
      {"too wide", "plugin:image|new", {{"rgba", Json::array()}, {"width", 4097}, {"height", 1}}, false,
       "image of 4097 x 1 pixels is too large (at most 4096 a side and 4194304 pixels)"},
      {"bytes are bytes", "plugin:image|new", {{"rgba", {256}}, {"width", 1}, {"height", 1}}, false,
       "invalid args `rgba` for command `new`: invalid value, expected a byte (0 to 255)"},
      {"not an image", "plugin:image|from_bytes", {{"bytes", list_of("hello")}}, false,
       "unsupported image format (PNG, JPEG or GIF expected)"},
      // A header announcing 40 GB of pixels is refused before they are allocated.
      {"a bomb's header", "plugin:image|from_bytes", {{"bytes", list_of(png_claiming(100000, 100000))}}, false, big},
      // The BMP and ICO loaders allocate what a header field asks before any size check.
      {"a BMP asking for 4 GiB is not read", "plugin:image|from_bytes",
       {{"bytes", list_of(std::string("BM>\0\0\0\0\0\0\0\x36\xfa\xfa\xfa\xfa\xfa\xfa\xfa", 18))}}, false,
       "unsupported image format (PNG, JPEG or GIF expected)"},
      {"path must be absolute", "plugin:image|from_path", {{"path", "icon.png"}}, false,
       "image path must be absolute: icon.png"},
      {"a folder is no image", "plugin:image|from_path", {{"path", h.cache().string()}}, false,
       "failed to read image " + h.cache().string() + ": not a regular file"},
      {"a text file is no image", "plugin:image|from_path", {{"path", (h.cache() / "notes.txt").string()}}, false,
       "failed to read image " + (h.cache() / "notes.txt").string() +
           ": unsupported image format (PNG, JPEG or GIF expected)"},
      {"unknown image", "plugin:image|size", {{"rid", 999999}}, false, "image 999999 not found"},
      {"rid needed", "plugin:image|rgba", {}, false,
       "invalid args `rid` for command `rgba`: command rgba missing required key rid"},
  });
  // A file cut short and a missing file fail with the decoder's or the system's reason.
  Json cut = h.call("plugin:image|from_bytes", {{"bytes", list_of(png->substr(0, png->size() / 2))}});
  EXPECT_TRUE(cut["error"].get<std::string>().starts_with("failed to decode image: ")) << cut.dump();
  Json missing = h.call("plugin:image|from_path", {{"path", (h.cache() / "nonexistent.png").string()}});
  EXPECT_EQ(missing["error"], "failed to read image " + (h.cache() / "nonexistent.png").string() +
                                  ": No such file or directory");
  // Closed by the resources service, an image is gone.
  EXPECT_EQ(h.value("plugin:resources|close", {{"rid", from_pixels["rid"]}}), nullptr);
  // The id is still a well-formed number, so the error must be the one for an unknown image.
  EXPECT_EQ(h.call("plugin:image|size", {{"rid", from_pixels["rid"]}})["error"],
            "image " + from_pixels["rid"].dump() + " not found");
}

TEST(DesktopServicesBridge, MenusItemsAndPopup) {
  Harness h;
  // An entry without `kind` is a plain item, as "open" and "off" are here. The whole tree is given
  // in one call, and the program assigns the resource ids that the rest of the test reads back.
  Json menu = h.value("plugin:menu|new",
                      {{"kind", "menu"},
                       {"items", Json::array({{{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}},
                                              {{"kind", "check"}, {"id", "wrap"}, {"text", "Wrap"}, {"checked", true}},
                                              {{"kind", "predefined"}, {"item", "separator"}},
                                              {{"kind", "submenu"},
                                               {"id", "more"},
                                               {"text", "More"},
                                               {"items", Json::array({{{"id", "off"}, {"text", "Off"}, {"enabled", false}}})}}})}});
  const Json rid = menu["rid"];
  EXPECT_EQ(menu["kind"], "menu");
  Json items = h.value("plugin:menu|items", {{"rid", rid}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["id"], "open");
  EXPECT_EQ(items[1]["kind"], "check");
  EXPECT_EQ(items[2]["kind"], "predefined");
  // Ids are taken by position: 0 is the item, 1 the check item, 3 the submenu; 2 is the separator.
  const Json open = items[0]["rid"], wrap = items[1]["rid"], more = items[3]["rid"];
  // "off" sits inside the submenu, yet it is asked of the top menu: the lookup by id goes down
  // into submenus.
  Json off = h.value("plugin:menu|get", {{"rid", rid}, {"id", "off"}});
  ASSERT_TRUE(off.is_object());
  Json image = h.value("plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}});
  Json icon_item = h.value("plugin:menu|new", {{"kind", "icon"}, {"text", "Print"}, {"icon", image["rid"]}});
  // An empty menu outside the first one. It serves as the menu that may not be nested, as the
  // second window menu and later as the top of the deepest tree.
  Json lonely = h.value("plugin:menu|new", {{"kind", "menu"}});

  // The order matters for the popup further down: "open" keeps the text "Abrir", is enabled again
  // and has its accelerator removed. The refused rows must leave the menu as it was, which the
  // message "4 items" for position 9 relies on. Setting a window menu answers with the one it
  // replaces, null the first time; that menu was given no id, so its id is its resource number as
  // text.
  run_table(h, {
      {"text", "plugin:menu|text", {{"rid", open}}, true, "Open"},
      {"set text", "plugin:menu|set_text", {{"rid", open}, {"text", "Abrir"}}, true, nullptr},
      {"text set", "plugin:menu|text", {{"rid", open}}, true, "Abrir"},
      {"enabled", "plugin:menu|is_enabled", {{"rid", off["rid"]}}, true, false},
      {"set enabled", "plugin:menu|set_enabled", {{"rid", open}, {"enabled", false}}, true, nullptr},
      {"enabled set", "plugin:menu|is_enabled", {{"rid", open}}, true, false},
      {"enabled back", "plugin:menu|set_enabled", {{"rid", open}, {"enabled", true}}, true, nullptr},
      {"checked", "plugin:menu|is_checked", {{"rid", wrap}}, true, true},
      {"only a check item is checked", "plugin:menu|is_checked", {{"rid", open}}, false, "only a check item is checked"},
      {"accelerator", "plugin:menu|set_accelerator", {{"rid", open}, {"accelerator", "shift + ctrl + f5"}}, true, nullptr},
      {"accelerator removed", "plugin:menu|set_accelerator", {{"rid", open}, {"accelerator", nullptr}}, true, nullptr},
      {"unknown key", "plugin:menu|set_accelerator", {{"rid", open}, {"accelerator", "Ctrl+Foo"}}, false,
       "invalid args `accelerator` for command `set_accelerator`: invalid accelerator \"Ctrl+Foo\": unknown key \"Foo\""},
      {"modifier twice", "plugin:menu|set_accelerator", {{"rid", open}, {"accelerator", "Ctrl+Control+S"}}, false,
       "invalid args `accelerator` for command `set_accelerator`: invalid accelerator \"Ctrl+Control+S\": modifier "
       "\"Control\" given twice"},
      {"no key", "plugin:menu|set_accelerator", {{"rid", open}, {"accelerator", "Ctrl+"}}, false,
       "invalid args `accelerator` for command `set_accelerator`: invalid accelerator \"Ctrl+\": empty part"},
      {"icon item's icon", "plugin:menu|set_icon", {{"rid", icon_item["rid"]}, {"icon", nullptr}}, true, nullptr},
      {"no icon on a check item", "plugin:menu|set_icon", {{"rid", wrap}, {"icon", image["rid"]}}, false,
       "only an icon item or a submenu has an icon"},
      {"unknown image", "plugin:menu|new", {{"kind", "icon"}, {"icon", 999999}}, false, "image 999999 not found"},
      {"unknown kind", "plugin:menu|new", {{"kind", "radio"}}, false,
       "invalid args `kind` for command `new`: unknown kind \"radio\" (menu, submenu, item, check, icon or predefined "
       "expected)"},
      {"predefined needs its item", "plugin:menu|new", {{"kind", "predefined"}}, false,
       "invalid args `item` for command `new`: a predefined item needs `item`"},
      {"unknown predefined", "plugin:menu|new", {{"kind", "predefined"}, {"item", "print"}}, false,
       "invalid args `item` for command `new`: unknown predefined item \"print\""},
      {"items only in menus", "plugin:menu|new", {{"kind", "item"}, {"items", Json::array()}}, false,
       "invalid args `items` for command `new`: only a menu or a submenu holds items"},
      {"no menu in a menu", "plugin:menu|append", {{"rid", rid}, {"items", lonely["rid"]}}, false,
       "a menu cannot be put in another menu: use a submenu"},
      {"no menu in itself", "plugin:menu|append", {{"rid", more}, {"items", Json::array({more})}}, false,
       "a menu cannot contain itself"},
      {"insert past the end", "plugin:menu|insert", {{"rid", rid}, {"items", {{{"text", "X"}}}}, {"position", 9}}, false,
       "position 9 is past the end of the menu (4 items)"},
      {"remove what is not there", "plugin:menu|remove", {{"rid", more}, {"item", open}}, false,
       "menu item " + open.dump() + " is not in menu " + more.dump()},
      {"unknown menu", "plugin:menu|items", {{"rid", 999999}}, false, "menu item 999999 not found"},
      {"get by unknown id", "plugin:menu|get", {{"rid", rid}, {"id", "nosuch"}}, true, nullptr},
      {"window menu", "plugin:menu|set_as_window_menu", {{"rid", rid}}, true, nullptr},
      {"window menu again", "plugin:menu|set_as_window_menu", {{"rid", lonely["rid"]}}, true,
       Json{{"rid", rid}, {"id", rid.dump()}, {"kind", "menu"}}},
      {"an item is no menu bar", "plugin:menu|set_as_app_menu", {{"rid", open}}, false,
       "only a menu (kind menu) becomes a menu bar"},
      {"macOS only: no effect", "plugin:menu|set_as_help_menu_for_nsapp", {{"rid", more}}, true, nullptr},
  });

  // An item put in another menu moves there, as in a document.
  EXPECT_EQ(h.value("plugin:menu|append", {{"rid", more}, {"items", Json::array({open})}}), nullptr);
  // The menu had four entries and nothing removed "open" explicitly; the append took it out of its
  // old parent.
  EXPECT_EQ(h.value("plugin:menu|items", {{"rid", rid}}).size(), 3u);
  // Appended after "off", so it is at index 1 of the submenu.
  EXPECT_EQ(h.value("plugin:menu|items", {{"rid", more}})[1]["id"], "open");
  EXPECT_EQ(h.value("plugin:menu|insert", {{"rid", rid}, {"items", Json::array({open})}, {"position", 0}}), nullptr);
  // The popup checks depend on this layout: "open" at index 0 and the submenu back at index 3.
  EXPECT_EQ(h.value("plugin:menu|items", {{"rid", rid}})[0]["id"], "open");
  EXPECT_EQ(h.value("plugin:menu|remove_at", {{"rid", more}, {"position", 1}}), nullptr);  // only "off" is left
  // Submenus nest 16 levels at most, the top menu counted.
  Json deep = {{"kind", "submenu"}, {"text", "15"}};
  // Wraps from the inside out: "15" is the innermost and "1" the outermost, 15 submenus in all.
  // Under the menu `lonely` that makes 16 levels, just allowed; one more wrapper makes 17.
  for (int i = 14; i >= 1; --i) deep = {{"kind", "submenu"}, {"text", std::to_string(i)}, {"items", Json::array({deep})}};
  EXPECT_EQ(h.call("plugin:menu|append", {{"rid", lonely["rid"]}, {"items", deep}})["ok"], true);
  Json deeper = {{"kind", "submenu"}, {"items", Json::array({deep})}};
  EXPECT_EQ(h.call("plugin:menu|append", {{"rid", lonely["rid"]}, {"items", deeper}})["error"],
            "menus nest at most 16 levels deep");

  // Popped up, the menu is a prompt; the answer is the item the user chose.
  struct Pick {
    // `answer` is what the test sends for the user; `expected` is the popup's value when `ok` is
    // true, otherwise its error text.
    const char* what;
    Json answer;
    bool ok;
    Json expected;
  };
  // Both a disabled item and a submenu exist in the menu, yet neither can be chosen, and the two
  // get different errors. Dismissing is not an error: null goes in and null comes out.
  const Pick picks[] = {
      {"an item", "open", true, "open"},
      {"a check item, which flips", "wrap", true, "wrap"},
      {"dismissed", nullptr, true, nullptr},
      {"an item of a submenu, but disabled", "off", false, "menu item off is disabled"},
      {"no such item", "nosuch", false, "the menu has no item nosuch to choose"},
      {"a submenu is no choice", "more", false, "the menu has no item more to choose"},
      {"not an id", 3, false, "the answer to a menu must be the id of an item, or null"},
  };
  for (const auto& pick : picks) {
    // start() and not call(): the reply comes after the prompt is answered, so waiting for it here
    // would block until the timeout.
    const int id = h.start("plugin:menu|popup", {{"rid", rid}, {"at", {{"x", 10}, {"y", 20}}}});
    auto prompt = h.next_line("prompt");
    // Fatal, because the prompt is dereferenced below and its number is needed to answer it.
    ASSERT_TRUE(prompt) << pick.what;
    EXPECT_EQ((*prompt)["service"], "menu");
    EXPECT_EQ((*prompt)["command"], "popup");
    EXPECT_EQ((*prompt)["args"]["window"], "main");
    EXPECT_EQ((*prompt)["args"]["at"], (Json{{"x", 10}, {"y", 20}}));
    const Json& shown = (*prompt)["args"]["menu"];
    EXPECT_EQ(shown["rid"], rid);
    // Compared as a whole object, so extra members would fail too: the accelerator that was set
    // and removed must be gone, and a plain item has no `checked`.
    EXPECT_EQ(shown["items"][0], (Json{{"rid", open}, {"id", "open"}, {"kind", "item"}, {"text", "Abrir"}, {"enabled", true}}));
    EXPECT_EQ(shown["items"][3]["items"][0]["enabled"], false);
    // The answer names the prompt by the number the prompt carried, which is separate from the id
    // of the popup call that reply() waits for.
    h.p->send(Json{{"type", "answer"}, {"prompt", (*prompt)["prompt"]}, {"value", pick.answer}});
    Json r = h.reply(id);
    EXPECT_EQ(r["ok"], pick.ok) << pick.what << ": " << r.dump();
    EXPECT_EQ(r[pick.ok ? "value" : "error"], pick.expected) << pick.what;
  }
  // Every item chosen reached the web views as an event; the check item flipped.
  auto events = h.p->events("menu://activated");
  // Seven popups, two events: the dismissed one and the four refused answers must not announce an
  // item.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Json{{"id", "open"}, {"rid", open}}));
  // "wrap" was created checked, so choosing it once gives false. The event carries the state after
  // the flip, and the getter below must agree with it.
  EXPECT_EQ(events[1], (Json{{"id", "wrap"}, {"rid", wrap}, {"checked", false}}));
  EXPECT_EQ(h.value("plugin:menu|is_checked", {{"rid", wrap}}), false);
  EXPECT_EQ(h.call("plugin:menu|popup", {{"rid", open}})["error"], "only a menu or a submenu pops up");

  // The default menu: the usual four submenus of predefined items.
  Json def = h.value("plugin:menu|create_default");
  Json subs = h.value("plugin:menu|items", {{"rid", def["rid"]}});
  ASSERT_EQ(subs.size(), 4u);
  std::vector<std::string> texts;
  // The texts are asked for one by one through the resource ids, in menu order, so the comparison
  // checks the order as well.
  for (const auto& s : subs) texts.push_back(h.value("plugin:menu|text", {{"rid", s["rid"]}}).get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"Ficheiro", "Editar", "Ver", "Janela"}));
  // In the language of the program's users, as the web interface's own items are.
  texts.clear();
  for (const auto& item : h.value("plugin:menu|items", {{"rid", subs[0]["rid"]}}))
    texts.push_back(h.value("plugin:menu|text", {{"rid", item["rid"]}}).get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"Fechar janela", "Sair"}));
  EXPECT_EQ(h.value("plugin:menu|items", {{"rid", subs[1]["rid"]}}).size(), 7u);
}

TEST(DesktopServicesBridge, TrayIconsMirroredToTheDriver) {
  Harness h;
  // A menu with a single item keeps the full description expected below short enough to compare in
  // one piece.
  Json menu = h.value("plugin:menu|new", {{"kind", "menu"}, {"items", {{{"id", "show"}, {"text", "Mostrar"}}}}});
  Json image = h.value("plugin:image|new", {{"rgba", {9, 9, 9, 255}}, {"width", 1}, {"height", 1}});
  Json tray = h.value("plugin:tray|new", {{"id", "main"}, {"tooltip", "Quorvane"}, {"menu", menu["rid"]}});
  EXPECT_EQ(tray["id"], "main");
  const Json rid = tray["rid"];
  // Creating the icon writes a line to the driver without being asked. It is compared whole, so
  // the defaults are covered too: visible, no title, menu on left click. The item's id is expected
  // right after its menu's, so this relies on ids being handed out in sequence.
  auto line = h.next_line("tray");
  ASSERT_TRUE(line);
  // The program's own icon unless told otherwise.
  EXPECT_EQ(*line, (Json{{"type", "tray"}, {"id", "main"}, {"visible", true}, {"title", nullptr},
                         {"tooltip", "Quorvane"}, {"icon", {{"width", 32}, {"height", 32}}}, {"iconAsTemplate", false},
                         {"menuOnLeftClick", true},
                         {"menu", {{"rid", menu["rid"]}, {"id", menu["id"]}, {"kind", "menu"},
                                   {"items", {{{"rid", menu["rid"].get<int>() + 1}, {"id", "show"}, {"kind", "item"},
                                               {"text", "Mostrar"}, {"enabled", true}}}}}}}));
  // The folder accepted for icon files in the table below. The path with "/../x" begins with the
  // same text but leads out of it, so comparing prefixes alone would let it through.
  const std::string runtime = (h.root / "runtime").string();
  // The setters build up one state that is checked after the table. The refused rows in between
  // must not disturb it, and removing the menu is kept for last so that the last line is the one
  // that reports it as null.
  run_table(h, {
      {"same id twice", "plugin:tray|new", {{"id", "main"}}, false, "a tray icon with id main exists already"},
      {"by id", "plugin:tray|get_by_id", {{"id", "main"}}, true, Json{{"rid", rid}, {"id", "main"}}},
      {"unknown id", "plugin:tray|get_by_id", {{"id", "other"}}, true, nullptr},
      {"title", "plugin:tray|set_title", {{"rid", rid}, {"title", "3 novas"}}, true, nullptr},
      {"icon", "plugin:tray|set_icon", {{"rid", rid}, {"icon", image["rid"]}}, true, nullptr},
      {"hidden", "plugin:tray|set_visible", {{"rid", rid}, {"visible", false}}, true, nullptr},
      {"template", "plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}, true, nullptr},
      {"left click", "plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}}, true, nullptr},
      {"icon folder in the runtime folder", "plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", runtime + "/icons"}},
       true, nullptr},
      {"icon folder elsewhere", "plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", "/etc"}}, false,
       "tray icon folder must be inside the program's cache or runtime folder: /etc"},
      {"no climbing out", "plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", runtime + "/../x"}}, false,
       "tray icon folder must be inside the program's cache or runtime folder: " + runtime + "/../x"},
      {"unknown image", "plugin:tray|set_icon", {{"rid", rid}, {"icon", 999999}}, false, "image 999999 not found"},
      {"an item is no menu", "plugin:tray|set_menu", {{"rid", rid}, {"menu", menu["rid"].get<int>() + 1}}, false,
       "menu " + std::to_string(menu["rid"].get<int>() + 1) + " is an item, not a menu"},
      {"visible needs its flag", "plugin:tray|set_visible", {{"rid", rid}}, false,
       "invalid args `visible` for command `set_visible`: command set_visible missing required key visible"},
      {"unknown tray", "plugin:tray|set_tooltip", {{"rid", 999999}, {"tooltip", "x"}}, false, "tray icon 999999 not found"},
      {"menu removed", "plugin:tray|set_menu", {{"rid", rid}, {"menu", nullptr}}, true, nullptr},
  });
  // The last line of each change holds everything set so far.
  std::vector<Json> trays;
  // Goes through the lines received so far, not just new ones, because the table waited for
  // replies and not for the tray lines between them.
  for (const auto& l : h.p->lines())
    if (l.value("type", "") == "tray") trays.push_back(l);
  // One line from creation and one for each of the seven successful setters, which makes 8. The
  // check is a lower bound, so further lines are allowed; it also guarantees that back() below has
  // an element.
  ASSERT_GE(trays.size(), 8u);
  const Json& last = trays.back();
  EXPECT_EQ(last["title"], "3 novas");
  EXPECT_EQ(last["icon"], (Json{{"width", 1}, {"height", 1}}));
  EXPECT_EQ(last["visible"], false);
  EXPECT_EQ(last["iconAsTemplate"], true);
  EXPECT_EQ(last["menuOnLeftClick"], false);
  EXPECT_EQ(last["menu"], nullptr);

  EXPECT_EQ(h.value("plugin:tray|remove_by_id", {{"id", "main"}}), nullptr);
  // Waiting for the type alone could stop at one of the earlier lines, so the match also asks for
  // the member `removed`.
  auto removed = h.p->wait_for([](const Json& j) { return j.value("type", "") == "tray" && j.contains("removed"); }, 60s);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (Json{{"type", "tray"}, {"id", "main"}, {"removed", true}}));
  // Removing is not repeatable: the second time the id is unknown and the call fails.
  EXPECT_EQ(h.call("plugin:tray|remove_by_id", {{"id", "main"}})["error"], "tray icon main not found");
  // Closing its resource removes a tray icon too.
  Json second = h.value("plugin:tray|new", {});
  // Created without an id, the icon gets its resource number as text.
  EXPECT_EQ(second["id"], second["rid"].dump());
  EXPECT_EQ(h.value("plugin:resources|close", {{"rid", second["rid"]}}), nullptr);
  EXPECT_EQ(h.value("plugin:tray|get_by_id", {{"id", second["id"]}}), nullptr);
}

// What a file asks of its decoder is counted before decoding: too many JPEG scans or GIF
// frames are refused, up to the bounds a file decodes.
TEST(DesktopServicesBridge, ImageWorkIsBoundedBeforeDecoding) {
  Harness h;
  // Sends the file as base64, since a list of numbers would be several times longer for the larger
  // files here. It returns the whole reply because most callers want the error.
  auto from_bytes = [&](const std::string& bytes) {
    return h.call("plugin:image|from_bytes", Json::object(), {{"bodyBase64", common::base64_encode(bytes)}});
  };
  // The messages do not tell how many there are, so the same text must come for 101 scans and for
  // 1000. The same goes for the frames.
  const std::string too_many_scans = "image of more than 100 JPEG scans is refused (at most 100)";
  const std::string too_many_frames = "image of more than 1000 GIF frames is refused (at most 1000)";
  EXPECT_EQ(from_bytes(jpeg_of_scans(64, 1000))["error"], too_many_scans);
  // 101 is the first count past the bound. The loop near the end decodes exactly 100 scans and
  // 1000 frames, so the pair pins the limit from both sides.
  EXPECT_EQ(from_bytes(jpeg_of_scans(64, 101))["error"], too_many_scans);
  // At 15 bytes a frame this file is 2796200 bytes long, small for the number of frames it asks
  // for.
  EXPECT_EQ(from_bytes(gif_of_frames(186'412))["error"], too_many_frames);
  EXPECT_EQ(from_bytes(gif_of_frames(1001))["error"], too_many_frames);
  // A segment whose length is below 2 would hide what follows it from the count (the
  // decoder reads on after it): the file is damaged.
  for (const char* empty : {"\xff\xe3\x00\x00", "\xff\xfe\x00\x01"}) {
    // The two segments announce lengths 0 and 1, impossible because a length counts its own two
    // bytes. The file has 2000 scans, well past the bound, yet the damage is what must be
    // reported, as it stands before them.
    std::string hidden = jpeg_of_scans(64, 2000);
    // Goes in after the two bytes that open the file. The count 4 is passed because the segments
    // contain a NUL, where the plain overload would stop.
    hidden.insert(2, empty, 4);
    EXPECT_EQ(from_bytes(hidden)["error"], "damaged JPEG file: a segment's length is below 2");
  }
  const std::filesystem::path dir = h.cache();
  // The same bound must hold for a file read from disk, with the path put in front of the reason.
  testsupport::write_text(dir / "scans.jpg", jpeg_of_scans(64, 101));
  EXPECT_EQ(h.call("plugin:image|from_path", {{"path", (dir / "scans.jpg").string()}})["error"],
            "failed to read image " + (dir / "scans.jpg").string() + ": " + too_many_scans);
  // A FIFO is never read (nor waited on).
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
  // prompt refusal shows that the kind of file is looked at first.
  EXPECT_EQ(h.call("plugin:image|from_path", {{"path", (dir / "fifo.png").string()}})["error"],
            "failed to read image " + (dir / "fifo.png").string() + ": not a regular file");
  for (const auto& [what, bytes] : {std::pair{"100 scans", jpeg_of_scans(64, 100)}, std::pair{"1000 frames", gif_of_frames(1000)}}) {
    Json r = from_bytes(bytes);
    EXPECT_EQ(r["ok"], true) << what << r.dump();
  }
  // Three frames are within the bound and still give a single image with one resource.
  Json one = from_bytes(gif_of_frames(3));
  EXPECT_EQ(one["value"]["width"], 1) << one.dump();
  // A single scan is the plain case. It shows that the handmade JPEG is valid, so the refusals
  // above come from the number of scans.
  Json grey = from_bytes(jpeg_of_scans(64, 1));
  EXPECT_EQ(grey["value"]["width"], 64) << grey.dump();
}

// A decode of outside bytes runs off the event loop: a call the loop answers is answered
// while a slow decode is still going.
TEST(DesktopServicesBridge, DecodingDoesNotHoldTheEventLoop) {
  Harness h;
  // The costliest file of this kind that is accepted: 2048 x 2048 is exactly the pixel limit and
  // 100 exactly the scan limit. A smaller one might finish before the title call arrives and prove
  // nothing.
  const std::string slow = jpeg_of_scans(2048, 100);
  // The id is taken by hand because start() can send a body but not the `bodyBase64` member this
  // message needs beside it.
  const int decode = h.next++;
  h.p->send(Json{{"type", "invoke"}, {"id", decode}, {"cmd", "plugin:image|from_bytes"},
                 {"bodyBase64", common::base64_encode(slow)}});
  // Sent after the decode and without waiting for it, so both calls are pending at once.
  const int title = h.start("plugin:window|title", Json::object());
  // Waits longer than Harness::reply(), 300 seconds against 60, since the decode is meant to be
  // slow.
  auto replied = [&](int id) {
    return h.p->wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; }, 300s);
  };
  ASSERT_TRUE(replied(title));
  auto decoded = replied(decode);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)["value"]["width"], 2048) << decoded->dump();
  // The order the replies came in.
  std::vector<int> order;
  // The waits above look for one id each and cannot tell which reply came first, so the order is
  // read from the recorded lines. The type is tested before the id, because a const Json must not
  // be indexed with a key it lacks and other lines may have no id.
  for (const auto& line : h.p->lines())
    if (line.value("type", "") == "reply" && (line["id"] == decode || line["id"] == title)) order.push_back(line["id"]);
  EXPECT_EQ(order, (std::vector<int>{title, decode})) << "the loop answered while the image was decoded";
}

// One menu tree holds a bounded number of nodes, however it is built, and closing a menu
// lets go of every node below it.
TEST(DesktopServicesBridge, MenuTreesAreBoundedAndFreedWhenClosed) {
  Harness h;
  // A submenu counts as a node beside its items, so submenu_of(999) adds 1000. The items are empty
  // objects, which the program takes as plain items.
  auto submenu_of = [](std::size_t items) {
    return Json{{"kind", "submenu"}, {"text", "s"}, {"items", Json(std::vector<Json>(items, Json::object()))}};
  };
  // Below the menu itself this makes submenus x (items + 1) nodes: 11 x 1001 = 11011 for the first
  // tree, 6 x 1000 = 6000 for the tree `a`.
  auto menu_of = [&](std::size_t submenus, std::size_t items) {
    return Json{{"kind", "menu"}, {"items", Json(std::vector<Json>(submenus, submenu_of(items)))}};
  };
  const std::string too_many = "a menu holds at most 10000 items in all";
  // 11 x 1000 items: each menu within its own bounds, the tree past the bound.
  EXPECT_EQ(h.call("plugin:menu|new", menu_of(11, 1000))["error"], too_many);
  // Two trees that fit alone but not together.
  Json a = h.value("plugin:menu|new", menu_of(6, 999));
  Json b = h.value("plugin:menu|new", submenu_of(999));
  Json c = h.value("plugin:menu|new", submenu_of(999));
  Json d = h.value("plugin:menu|new", submenu_of(999));
  Json e = h.value("plugin:menu|new", submenu_of(999));
  // The four submenus bring 4 x 1000 nodes to the 6000 below `a`. That is 10000 without `a` itself
  // and 10001 with it, so the refusal also shows that the top menu is counted.
  EXPECT_EQ(h.call("plugin:menu|append", {{"rid", a["rid"]}, {"items", {b["rid"], c["rid"], d["rid"], e["rid"]}}})["error"],
            too_many);
  // The bound is checked for the whole list before the first entry moves; a partial append would
  // show seven or more here.
  EXPECT_EQ(h.value("plugin:menu|items", {{"rid", a["rid"]}}).size(), 6u) << "nothing moved";
  // One submenu fewer makes 9001 nodes. It also shows that the refused call left the submenus
  // usable.
  EXPECT_EQ(h.call("plugin:menu|append", {{"rid", a["rid"]}, {"items", {b["rid"], c["rid"], d["rid"]}}})["ok"], true);

  Json menu = h.value("plugin:menu|new", menu_of(2, 3));
  // The ids below the menu are collected first, since after the close there is no menu left to ask
  // for them.
  const Json sub = h.value("plugin:menu|items", {{"rid", menu["rid"]}})[0];
  const Json item = h.value("plugin:menu|items", {{"rid", sub["rid"]}})[0];
  EXPECT_EQ(h.value("plugin:resources|close", {{"rid", menu["rid"]}}), nullptr);
  // The exact text matters for the plain item: asking it for entries would fail even if it were
  // alive, but not with "not found".
  for (const Json& gone : {menu["rid"], sub["rid"], item["rid"]})
    EXPECT_EQ(h.call("plugin:menu|items", {{"rid", gone}})["error"], "menu item " + gone.dump() + " not found");
}

// What decoding costs follows the pixels: text chunks that inflate to megabytes each are
// left out before the decoder sees them.
TEST(DesktopServicesBridge, PngTextChunksDoNotSizeTheMemoryOfADecode) {
  Harness h;
  // The pixels take 16 x 16 x 4 = 1024 bytes, so any large growth must come from the text chunks.
  const shell::Image image{16, 16, std::string(16 * 16 * 4, '\x7f')};
  // Together the 20 chunks inflate to 158 million bytes, more than twice the 64 MiB allowed below,
  // while one repeated letter keeps the file itself small.
  const std::string png = png_with_texts(image, 20, 7'900'000);
  // The peak is reset before the resident size is read and before the call is sent. Otherwise
  // memory used during start-up could count against this decode.
  reset_peak(h.p->pid());
  const std::size_t before = memory_kib(h.p->pid(), "VmRSS");
  Json r = h.call("plugin:image|from_bytes", Json::object(), {{"bodyBase64", common::base64_encode(png)}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"]["width"], 16);
  // The difference between peak and start also catches memory that was freed before the reply; the
  // resident size alone would miss it.
  const std::size_t grown = memory_kib(h.p->pid(), "VmHWM") - before;
  EXPECT_LT(grown, 64u * 1024) << "KiB more at the peak of a 16 x 16 decode";
  // Leaving out the text chunks must not touch the pixels.
  EXPECT_EQ(bytes_of(h.value("plugin:image|rgba", {{"rid", r["value"]["rid"]}})), image.rgba);
}

// Pixels go out as bytes: what a reply costs is a small multiple of its own size.
TEST(DesktopServicesBridge, PixelsGoOutAsBytes) {
  Harness h;
  shell::Image image{1024, 1024, std::string(std::size_t{1024} * 1024 * 4, '\0')};
  // 251 does not divide the row length: each row of 4096 bytes starts 80 further on in the
  // pattern. A shifted or swapped row therefore shows in the comparison at the end.
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = static_cast<char>(i % 251);
  auto png = shell::encode_png(image);
  ASSERT_TRUE(png);
  testsupport::write_text(h.cache() / "big.png", *png);
  // The image is loaded before the peak is reset, so the cost of reading and decoding the file
  // stays out of the measurement.
  const Json made = h.value("plugin:image|from_path", {{"path", (h.cache() / "big.png").string()}});
  reset_peak(h.p->pid());
  const std::size_t before = memory_kib(h.p->pid(), "VmRSS");
  Json r = h.call("plugin:image|rgba", {{"rid", made["rid"]}});
  ASSERT_EQ(r["ok"], true);
  const std::size_t grown = memory_kib(h.p->pid(), "VmHWM") - before;
  // 4 MiB of pixels, some 15 MiB as a list of numbers.
  EXPECT_LT(grown, 64u * 1024) << "KiB more at the peak of a reply of 4 MiB of pixels";
  EXPECT_EQ(bytes_of(r["value"]), image.rgba);
}

// A tray's menu of nearly 10000 items follows a change with that change alone: one
// item's new text, or the entries of the one submenu that changed, never the whole tree;
// and a change of the icon's own fields does not resend its menu.
TEST(DesktopServicesBridge, ATrayMenuFollowsWhatChangedAndNoMore) {
  Harness h;
  // Ten submenus of 998 items make 10 x 999 + 1 = 9991 nodes, close to the limit of 10000 but with
  // room for the item appended later.
  Json sub = {{"kind", "submenu"}, {"text", "s"}, {"items", Json(std::vector<Json>(998, Json{{"text", "i"}}))}};
  const Json menu = h.value("plugin:menu|new", {{"kind", "menu"}, {"items", Json(std::vector<Json>(10, sub))}});
  h.value("plugin:tray|new", {{"id", "t"}, {"menu", menu["rid"]}});
  auto first = h.next_line("tray");
  ASSERT_TRUE(first);
  // The first line describes the whole menu. Its length is the yardstick for the lines of the
  // changes.
  const std::size_t whole = first->dump().size();
  ASSERT_EQ((*first)["menu"]["items"].size(), 10u);
  // Both are read before any change. `item` is the short form that the listing gives, and it is
  // compared with an entry of a tray line at the end.
  const Json sub0 = h.value("plugin:menu|items", {{"rid", menu["rid"]}})[0];
  const Json item = h.value("plugin:menu|items", {{"rid", sub0["rid"]}})[0];

  // The bodies are built before the first step runs, including the lookup of the tray's id in the
  // last one. The steps then run in order on the same submenu.
  struct Step {
    const char* what;
    std::string cmd;
    Json body;
    std::string member;  // what the tray line carries
  } steps[] = {
      {"an item's text", "plugin:menu|set_text", {{"rid", item["rid"]}, {"text", "Novo"}}, "menuItem"},
      {"an item disabled", "plugin:menu|set_enabled", {{"rid", item["rid"]}, {"enabled", false}}, "menuItem"},
      {"an item added", "plugin:menu|append", {{"rid", sub0["rid"]}, {"items", {{"text", "Mais"}}}}, "menuItems"},
      {"an item taken out", "plugin:menu|remove_at", {{"rid", sub0["rid"]}, {"position", 1}}, "menuItems"},
      {"the icon's title", "plugin:tray|set_title", {{"rid", h.value("plugin:tray|get_by_id", {{"id", "t"}})["rid"]}, {"title", "3"}},
       "title"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Each step must succeed and then produce a tray line of its own, which the next call waits
    // for. A step that wrote no line would leave the test waiting until the timeout.
    ASSERT_EQ(h.call(s.cmd, s.body)["ok"], true);
    auto line = h.next_line("tray");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->contains(s.member)) << line->dump().substr(0, 300);
    // Looks for the exact key, so `menuItem` and `menuItems` do not count as `menu`.
    EXPECT_FALSE(line->contains("menu")) << "the whole menu was sent again";
    // The submenu is one of ten, so describing all its entries in full would come to about a tenth
    // of the whole. To stay below that, a change to its list has to name the entries the driver
    // has already.
    EXPECT_LT(line->dump().size() * 10, whole) << "bytes of a change, against " << whole << " of the whole menu";
  }
  // What the lines said is what the menu is.
  const auto lines = h.p->lines();
  Json changed, added;  // the last item's change; the entries after the append
  // `changed` is overwritten each time and ends with the second change, which must carry both the
  // new text and the disabled state. `added` is kept from the first match, the append, because the
  // removal sends a `menuItems` as well.
  for (const auto& l : lines) {
    if (l.contains("menuItem")) changed = l["menuItem"];
    if (l.contains("menuItems") && added.is_null()) added = l["menuItems"];
  }
  EXPECT_EQ(changed, (Json{{"rid", item["rid"]}, {"id", item["id"]}, {"kind", "item"}, {"text", "Novo"}, {"enabled", false}}));
  EXPECT_EQ(added["rid"], sub0["rid"]);
  // The submenu had 998 entries and gained one. The list is complete, so the driver can take it
  // over as the new order.
  ASSERT_EQ(added["items"].size(), 999u);
  // `item` was read before its text became "Novo", so an entry that carried the current text would
  // not be equal to it.
  EXPECT_EQ(added["items"][0], item) << "an entry the driver has is named, not described";
  EXPECT_EQ(added["items"][998]["text"], "Mais") << "a new entry is described whole";
}

}  // namespace desktop_services_bridge_test
