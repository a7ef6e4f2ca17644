// The calls engine: ICE addresses and payload types from the page's and the
// offer's texts; and two native peers calling each other over loopback,
// inside a network namespace this test makes itself (`CallsNamespace`
// re-runs this binary under `unshare -n` with only the loopback device up,
// and the `CallsNet` cases run only there).
#include <gtest/gtest.h>

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "calls/calls.h"
#include "fake_app.h"
#include "support/run_call.h"
#include "support/temp_folder.h"

namespace kavri::calls {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(CallsIce, AddressesFromThePagesServers) {
    struct Case {
        const char* servers;
        const char* stun;
        std::vector<std::string> turn;
    };
    const Case cases[] = {
        {R"([])", "", {}},
        {R"([{"urls":"stun:stun.example.org:3478"}])", "stun://stun.example.org:3478", {}},
        {R"([{"urls":["stun:a.test:1","stun:b.test:2"]}])", "stun://a.test:1", {}},
        {R"([{"urls":"turn:t.test:3478?transport=udp","username":"ada","credential":"p@ss:w/rd"}])",
         "",
         {"turn://ada:p%40ss%3Aw%2Frd@t.test:3478?transport=udp"}},
        {R"([{"urls":["turns:t.test:443"],"username":"u","credential":"c"},{"urls":"stun:s.test"}])",
         "stun://s.test",
         {"turns://u:c@t.test:443"}},
        // Not servers, or addresses that would smuggle in credentials: left out.
        {R"([{"urls":"http://x.test"},{"urls":"stun:evil@x.test"},7,{"urls":5},{"nothing":1}])", "", {}},
        {R"({"urls":"stun:x.test"})", "", {}},
    };
    for (const auto& c : cases) {
        const auto out = ice_addresses(json::parse(c.servers));
        EXPECT_EQ(out.stun, c.stun) << c.servers;
        EXPECT_EQ(out.turn, c.turn) << c.servers;
    }
}

TEST(CallsSdp, PayloadTypesOfAnOffer) {
    const std::string offer =
        "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:63 red/48000/2\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n"
        "a=rtpmap:98 VP9/90000\r\n";
    EXPECT_EQ(payload_type(offer, "opus"), 111);
    EXPECT_EQ(payload_type(offer, "VP8"), 96);
    EXPECT_EQ(payload_type(offer, "vp9"), 98);
    EXPECT_EQ(payload_type(offer, "H264"), -1);
    EXPECT_EQ(payload_type("", "opus"), -1);
}

// The calls commands check their arguments before anything runs, and a
// program without the engine says so in words, once per call.
TEST(CallsCommands, ArgumentsAreCheckedAndEveryCallAnswers) {
    testing::FakeApp app;
    Context ctx{nullptr, &app};
    const std::string none = "Calls are not available in this build of Kavri Chat.";
    struct Case {
        const char* name;
        const char* args;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"call_media", R"({"audio":true})", false, none},
        {"call_media", R"({"audio":"yes"})", false, "invalid args `audio` for command `call_media`"},
        {"call_enable", R"({"audio":false,"video":null})", true, ""},
        {"call_peer_open", R"({"peer":"pc1"})", false, none},
        {"call_peer_open", R"({})", false, "missing required key peer"},
        {"call_peer_open", R"({"peer":""})", false, "not a device id"},
        {"call_peer_open", R"({"peer":7})", false, "invalid args `peer`"},
        {"call_peer_offer", R"({"peer":"pc1","audio":true})", false, none},
        {"call_peer_offer", R"({"audio":true})", false, "missing required key peer"},
        {"call_peer_remote", R"({"peer":"pc1","type":"offer"})", false, "missing required key sdp"},
        {"call_peer_remote", R"({"peer":"pc1","type":"offer","sdp":"v=0"})", false, none},
        {"call_peer_answer", R"({"peer":"pc1"})", false, none},
        {"call_peer_candidate", R"({"peer":"pc1","candidate":"c","mline":-1})", false, "not a media line"},
        {"call_peer_candidate", R"({"peer":"pc1","candidate":"c","mline":0.5})", false, "invalid args `mline`"},
        {"call_peer_candidate", R"({"peer":"pc1","candidate":"c","mline":0})", false, none},
        {"call_peer_figures", R"({"peer":"pc1"})", false, none},
        {"call_peer_key_frame", R"({"peer":"pc1"})", true, ""},
        {"call_peer_close", R"({"peer":"pc1"})", true, ""},
        {"call_end", R"({})", true, ""},
    };
    for (const auto& c : cases) {
        auto r = testing::run_call(ctx, testing::json_call(c.name, json::parse(c.args)));
        EXPECT_EQ(r.ok(), c.ok) << c.name << " " << c.args;
        if (!r.ok()) {
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        }
    }
}

// Devices that are not there: a sentence for people, and nothing left
// running; the call can go on without them.
TEST(CallsDevices, AMissingDeviceGivesASentence) {
    if (fs::exists("/dev/video0")) GTEST_SKIP() << "this computer has a camera";
    Engine engine([](const json&, Delivered) {}, false);
    auto camera = engine.start_media(false, true);
    ASSERT_FALSE(camera.ok());
    EXPECT_EQ(camera.error(), "Kavri Chat found no camera on this computer.");
    EXPECT_FALSE(engine.has_video());
    // Test media still opens in the same process.
    Engine tests([](const json&, Delivered) {}, true);
    EXPECT_TRUE(tests.start_media(true, true).ok());
    EXPECT_TRUE(tests.has_audio() && tests.has_video());
}

// Runs the main loop until `done` holds; false when `limit` passed first
// (a limit that only ends a hung run).
bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// A page that falls behind (a busy machine) is handed no more than a few
// frames of a picture at a time; once it has caught up, the picture starts
// again from a key frame, so that it never shows a broken picture and never
// falls further behind.
TEST(CallsFrames, APageThatFallsBehindGetsTheNextKeyFrame) {
    std::vector<bool> keys;          // the preview's frames handed to the page: key or not
    std::vector<Delivered> untaken;  // the page's notices, held back while it is "behind"
    bool behind = true;
    Engine engine(
        [&](const json& e, Delivered delivered) {
            if (e["type"] != "frame" || e["peer"] != "") return;
            keys.push_back(e["key"].get<bool>());
            if (behind) untaken.push_back(std::move(delivered));
            else if (delivered) delivered();
        },
        true);
    ASSERT_TRUE(engine.start_media(false, true).ok());
    // A second of the camera passes while the page takes nothing in.
    ASSERT_TRUE(run_until([&] { return engine.preview_frames_skipped() > 30; }));
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_TRUE(keys[0]);
    // The page catches up: the next frame it gets is a key frame, and from
    // then on none is left out while it keeps up.
    behind = false;
    for (auto& delivered : untaken) delivered();
    const std::size_t caught_up = keys.size();
    ASSERT_TRUE(run_until([&] { return keys.size() > caught_up; }));
    EXPECT_TRUE(keys[caught_up]);
    const auto skipped = engine.preview_frames_skipped();
    ASSERT_TRUE(run_until([&] { return keys.size() > caught_up + 30; }));
    EXPECT_EQ(engine.preview_frames_skipped(), skipped);
    engine.end();
}

// ---- two native peers over loopback ------------------------------------

constexpr const char* namespace_env = "KAVRI_CALLS_NETNS";

std::string network_namespace() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) return {};
    return std::to_string(st.st_ino);
}

bool inside_namespace() {
    const char* parent = std::getenv(namespace_env);
    return parent && *parent && network_namespace() != parent;
}

TEST(CallsNamespace, RunsNetworkCases) {
    if (inside_namespace()) GTEST_SKIP() << "this is the run inside the namespace";
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no new network namespaces here";
    const std::string exe = fs::read_symlink("/proc/self/exe");
    const std::string parent_ns = network_namespace();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(namespace_env, parent_ns.c_str(), 1);
        const char* argv[] = {"unshare", "-n",        "--",
                              "sh",      "-c",        "ip link set lo up && exec \"$@\"",
                              "sh",      exe.c_str(), "--gtest_filter=CallsNet.*",
                              nullptr};
        ::execvp("unshare", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "CallsNet cases failed inside the namespace (see their output above)";
}

std::size_t entries(const char* folder) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Two engines of one process calling each other: ada's engine holds a peer
// "grace", grace's a peer "ada"; candidates go straight across.
struct Pair {
    std::deque<json> to_ada, to_grace;  // events each engine sent
    Engine ada{[this](const json& e, const Delivered& done) {
                   to_ada_events(e);
                   if (done) done();
               },
               true};
    Engine grace{[this](const json& e, const Delivered& done) {
                     to_grace_events(e);
                     if (done) done();
                 },
                 true};
    std::size_t ada_frames = 0, grace_frames = 0, ada_previews = 0, grace_keys = 0;
    int grace_sees_width = 0;  // of the last key frame grace received from ada
    std::string offered;       // ada's offer
    bool failed = false;

    void to_ada_events(const json& e) {  // what ada's engine reports
        if (e["type"] == "candidate")
            grace.add_candidate("ada", e["sdpMLineIndex"].get<unsigned>(), e["candidate"].get<std::string>());
        if (e["type"] == "frame") (e["peer"] == "" ? ada_previews : ada_frames)++;
    }
    void to_grace_events(const json& e) {
        if (e["type"] == "candidate")
            ada.add_candidate("grace", e["sdpMLineIndex"].get<unsigned>(), e["candidate"].get<std::string>());
        if (e["type"] == "frame" && e["peer"] != "") {
            grace_frames++;
            if (e["key"] == true) {
                grace_keys++;
                grace_sees_width = key_frame_width(e["data"].get<std::string>());
            }
        }
    }

    // The width a VP8 key frame gives in its header.
    static int key_frame_width(const std::string& base64) {
        gsize size = 0;
        g_autofree guchar* data = g_base64_decode(base64.c_str(), &size);
        if (size < 10 || (data[0] & 1) != 0 || data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a) return 0;
        return (data[6] | (data[7] << 8)) & 0x3fff;
    }

    // Ada offers sound and picture, grace answers with both.
    void connect() {
        ASSERT_TRUE(ada.start_media(true, true).ok());
        ASSERT_TRUE(grace.start_media(true, true).ok());
        ASSERT_TRUE(ada.open_peer("grace", json::array()).ok());
        ASSERT_TRUE(grace.open_peer("ada", json::array()).ok());
        bool answered = false;
        ada.offer("grace", {true, true}, [&](Result<Description> offer) {
            if (!offer || offer->type != "offer") return void(failed = true);
            offered = offer->sdp;
            grace.set_remote("ada", *offer, {true, true}, [&](Status set) {
                if (!set) return void(failed = true);
                grace.answer("ada", [&](Result<Description> answer) {
                    if (!answer || answer->type != "answer") return void(failed = true);
                    ada.set_remote("grace", *answer, {true, true}, [&](Status done) {
                        failed = failed || !done;
                        answered = true;
                    });
                });
            });
        });
        ASSERT_TRUE(run_until([&] { return answered || failed; }));
        ASSERT_FALSE(failed);
        ASSERT_TRUE(run_until([&] {
            auto a = ada.figures("grace"), g = grace.figures("ada");
            return a && g && a->connection == "connected" && g->connection == "connected";
        })) << "the peers never connected";
    }
};

TEST(CallsNet, TwoPeersSendSoundAndPictureBothWays) {
    if (!inside_namespace()) GTEST_SKIP() << "runs inside the namespace only";
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(pair.connect());
    // Made before any sound flowed, the offer still names Opus as browsers
    // take it (they refuse "OPUS/48000", and with it the bundled picture).
    EXPECT_NE(pair.offered.find("a=rtpmap:111 OPUS/48000/2\r\n"), std::string::npos) << pair.offered;
    ASSERT_TRUE(run_until([&] {
        auto a = pair.ada.figures("grace"), g = pair.grace.figures("ada");
        return a->video_frames > 30 && g->video_frames > 30 && a->audio_buffers > 20 && g->audio_buffers > 20 &&
               a->audio_level > -40 && g->audio_level > -40 && pair.ada_frames > 30 && pair.grace_frames > 30;
    })) << "media did not flow both ways";
    EXPECT_GT(pair.ada_previews, 0u) << "this computer's own preview";

    // Asked for a key frame (a picture that lost one), the sender makes one
    // at once; of its own accord it makes one only every 60 frames.
    const auto keys = pair.grace_keys;
    ASSERT_TRUE(run_until([&] { return pair.grace_keys > keys; }));
    const auto from = pair.grace_frames;
    pair.grace.request_key_frame("ada");
    ASSERT_TRUE(run_until([&] { return pair.grace_keys > keys + 1; }));
    EXPECT_LT(pair.grace_frames - from, 30u) << "frames until the key frame asked for";

    // Muted: the tone stops on the other side, and comes back.
    pair.ada.set_enabled(false, true);
    ASSERT_TRUE(run_until([&] { return pair.grace.figures("ada")->audio_level < -80; })) << "mute";
    pair.ada.set_enabled(true, true);
    ASSERT_TRUE(run_until([&] { return pair.grace.figures("ada")->audio_level > -40; })) << "unmute";

    // Hanging up on one side ends that peer; nothing is left of it.
    pair.ada.close_peer("grace");
    EXPECT_FALSE(pair.ada.has_peer("grace"));
    EXPECT_FALSE(pair.ada.figures("grace").ok());
    bool answered = false;
    pair.ada.offer("grace", {true, true}, [&](Result<Description> r) {
        answered = true;
        EXPECT_FALSE(r.ok());
    });
    EXPECT_TRUE(answered);
}

// A shared screen takes the camera's place in what the other side gets, and
// the camera comes back when the sharing stops.
TEST(CallsNet, ASharedScreenReplacesTheCamera) {
    if (!inside_namespace()) GTEST_SKIP() << "runs inside the namespace only";
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(pair.connect());
    ASSERT_TRUE(run_until([&] { return pair.grace_sees_width == 640; })) << "the camera's picture";
    std::optional<Result<bool>> started;
    pair.ada.start_screen([&](Result<bool> r) { started = r; });
    ASSERT_TRUE(run_until([&] { return started.has_value(); }));
    ASSERT_TRUE(started->ok()) << started->error();
    EXPECT_TRUE(**started);
    EXPECT_TRUE(pair.ada.sharing_screen());
    ASSERT_TRUE(run_until([&] { return pair.grace_sees_width == 1280; })) << "the screen's picture";
    // Camera off leaves the shared screen alone.
    pair.ada.set_enabled(true, false);
    const auto frames = pair.grace_frames;
    ASSERT_TRUE(run_until([&] { return pair.grace_frames > frames + 10; }));
    EXPECT_EQ(pair.grace_sees_width, 1280);
    pair.ada.set_enabled(true, true);
    pair.ada.stop_screen();
    EXPECT_FALSE(pair.ada.sharing_screen());
    ASSERT_TRUE(run_until([&] { return pair.grace_sees_width == 640; })) << "the camera again";
}

// The anonymous memory of this process, in kB.
long anonymous_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

TEST(CallsNet, TwentyCallsLeaveNoThreadsFilesOrMemoryBehind) {
    if (!inside_namespace()) GTEST_SKIP() << "runs inside the namespace only";
    {
        Pair warm;  // GStreamer's own lasting threads and plugins start here
        ASSERT_NO_FATAL_FAILURE(warm.connect());
    }
    run_until([] { return false; }, std::chrono::seconds(1));
    const std::size_t threads = entries("/proc/self/task"), files = entries("/proc/self/fd");
    const long memory = anonymous_kb();
    for (int i = 0; i < 20; ++i) {
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(pair.connect());
        ASSERT_TRUE(run_until([&] { return pair.ada_frames > 0 && pair.grace_frames > 0; }));
        if (i % 2) pair.ada.start_screen([](Result<bool>) {});  // ends with the call, shared or not
        pair.ada.end();
        pair.grace.end();
    }
    EXPECT_TRUE(run_until([&] { return entries("/proc/self/task") <= threads && entries("/proc/self/fd") <= files; },
                          std::chrono::seconds(60)))
        << "threads " << entries("/proc/self/task") << " (were " << threads << "), files " << entries("/proc/self/fd")
        << " (were " << files << ")";
    // Two engines a call: what they kept grew by about 10 MB a call while
    // the buffers stayed in the streaming threads' heaps; now a few MB in all.
    EXPECT_LT(anonymous_kb() - memory, 32 * 1024) << "kB, from " << memory << " kB after the first call";
}

}  // namespace
}  // namespace kavri::calls
