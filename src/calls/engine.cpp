#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <regex>

#include "calls/calls.h"

namespace kavri::calls {

namespace {

// Payload types this side offers; an answer takes the offer's.
constexpr int offered_audio_type = 111;
constexpr int offered_video_type = 96;

constexpr const char* setup_failed_text = "The call could not be set up.";
constexpr const char* unknown_peer_text = "That call connection has ended.";
constexpr const char* engine_missing_text =
    "Calls need GStreamer's WebRTC plugins, which are missing on this computer.";

// The capture, encoded once for every peer. Test media: a tone and a moving
// pattern, as a machine without devices needs. The tone comes in 20 ms
// buffers, an encoder frame each, so that every packet leaves as its sound
// is made and at an even pace: the other side's jitter buffer, and the
// picture it keeps in step with the sound, grow with uneven arrivals.
constexpr const char* test_audio =
    "audiotestsrc is-live=true wave=sine freq=440 volume=0.25 samplesperbuffer=960 name=mic-src ! "
    "audio/x-raw,rate=48000 ! audioconvert ! audioresample";
// A real microphone goes through the echo canceller, which hears what the
// speakers play through the probe of the playback below.
constexpr const char* device_audio =
    "pulsesrc name=mic-src ! audioconvert ! audioresample ! webrtcdsp probe=kavri-echo-probe echo-cancel=true "
    "noise-suppression=true gain-control=true ! audioconvert ! audioresample";
// Every remote sound, mixed and played here (real devices only).
constexpr const char* device_playback =
    "audiomixer name=playback-mix ! audioconvert ! audioresample ! webrtcechoprobe name=kavri-echo-probe ! "
    "audioconvert ! audioresample ! autoaudiosink";
constexpr const char* audio_tail =
    " ! volume name=mic ! audioconvert ! audioresample ! capsfilter caps=audio/x-raw,rate=48000,channels=2 ! "
    "opusenc bitrate=48000 ! tee name=audio-tee allow-not-linked=true";
constexpr const char* test_video = "videotestsrc is-live=true pattern=smpte horizontal-speed=4 name=camera-src";
constexpr const char* device_video = "v4l2src name=camera-src";
// At most 30 frames a second. The rate element only drops frames: one that
// also repeats them holds every frame until the next has come, a whole frame
// (33 ms) late on its way out. A camera slower than 30 goes out at its own
// rate.
constexpr const char* camera_tail =
    " ! videoconvert ! videoscale ! videorate drop-only=true max-rate=30 ! "
    "capsfilter caps=video/x-raw,format=I420,width=640,height=360 ! videobalance name=camera";
// A shared screen under test media: a white page with a ball moving across,
// unlike the camera's bars.
constexpr const char* test_screen =
    "videotestsrc is-live=true pattern=ball motion=sweep background-color=0xffffffff "
    "foreground-color=0xff2050a0 name=screen-src";
constexpr const char* screen_tail =
    " ! videoconvert ! videoscale ! videorate ! "
    "capsfilter caps=video/x-raw,format=I420,width=1280,height=720,framerate=15/1";
// The picture that goes out, encoded once: the camera or the shared screen,
// whichever the selector lets through.
constexpr const char* video_encoder =
    "input-selector name=video-select sync-streams=false ! "
    "vp8enc name=video-encoder deadline=1 cpu-used=8 keyframe-max-dist=60 target-bitrate=800000 ! "
    "tee name=video-tee allow-not-linked=true "
    "video-tee. ! queue leaky=downstream max-size-buffers=4 ! appsink name=preview sync=false async=false "
    "max-buffers=4 drop=true";

constexpr const char* screen_failed_text = "Kavri Chat could not share your screen.";
constexpr const char* screen_busy_text = "Kavri Chat is already asking which screen to share.";

// Work for the main loop, always deferred.
void post(std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

const char* connection_text(int state) {
    static const char* const names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    return state >= 0 && state < 6 ? names[state] : "new";
}

const char* ice_text(int state) {
    static const char* const names[] = {"new",    "checking",     "connected", "completed",
                                        "failed", "disconnected", "closed"};
    return state >= 0 && state < 7 ? names[state] : "new";
}

// A sentence for people about a device that would not open.
std::string device_text(bool camera, const GError* error) {
    const bool busy = error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_BUSY;
    const bool missing = error && error->domain == GST_RESOURCE_ERROR &&
                         (error->code == GST_RESOURCE_ERROR_NOT_FOUND || error->code == GST_RESOURCE_ERROR_OPEN_READ ||
                          error->code == GST_RESOURCE_ERROR_OPEN_READ_WRITE);
    if (camera) {
        if (busy) return "The camera is in use by another program. Close it and try again.";
        if (missing) return "Kavri Chat found no camera on this computer.";
        return "Kavri Chat could not open the camera.";
    }
    if (busy) return "The microphone is in use by another program. Close it and try again.";
    if (missing) return "Kavri Chat found no microphone on this computer.";
    return "Kavri Chat could not open the microphone.";
}

std::string percent_encode(const std::string& text) {
    g_autofree char* out = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    return out ? out : "";
}

}  // namespace

IceAddresses ice_addresses(const nlohmann::json& ice_servers) {
    IceAddresses out;
    if (!ice_servers.is_array()) return out;
    for (const auto& server : ice_servers) {
        if (!server.is_object()) continue;
        std::vector<std::string> urls;
        auto u = server.find("urls");
        if (u == server.end()) u = server.find("url");
        if (u == server.end()) continue;
        if (u->is_string()) urls.push_back(u->get<std::string>());
        else if (u->is_array()) {
            for (const auto& one : *u) {
                if (one.is_string()) urls.push_back(one.get<std::string>());
            }
        }
        const std::string user = server.value("username", "");
        const std::string pass = server.value("credential", "");
        for (const auto& url : urls) {
            const auto colon = url.find(':');
            if (colon == std::string::npos) continue;
            const std::string scheme = url.substr(0, colon);
            std::string rest = url.substr(colon + 1);
            if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
            if (rest.empty() || rest.find_first_of(" @/") != std::string::npos) continue;
            if (scheme == "stun") {
                if (out.stun.empty()) out.stun = "stun://" + rest;
            } else if (scheme == "turn" || scheme == "turns") {
                out.turn.push_back(scheme + "://" + percent_encode(user) + ":" + percent_encode(pass) + "@" + rest);
            }
        }
    }
    return out;
}

int payload_type(const std::string& sdp, const std::string& codec) {
    const std::regex line("a=rtpmap:([0-9]+) ([A-Za-z0-9-]+)/", std::regex::ECMAScript);
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string want = lower(codec);
    for (std::sregex_iterator it(sdp.begin(), sdp.end(), line), end; it != end; ++it) {
        if (lower((*it)[2].str()) == want) return std::stoi((*it)[1].str());
    }
    return -1;
}

// A picture's frames on their way to the page.
struct Backlog {
    int in_flight = 0;      // handed to the page and not yet taken in
    bool skipping = false;  // the page fell behind: waiting for a key frame
    std::uint64_t skipped = 0;
    gint64 asked_key_at = 0;  // monotonic µs of the last key frame asked for
};

// Frames a page may have on their way before later ones are left out: a
// tenth of a second or so of pictures at 30 frames a second.
constexpr int frames_in_flight_max = 4;
// A key frame asked of the sender again only after this long (µs).
constexpr gint64 key_frame_ask_interval = 500000;

struct Peer {
    std::string id;
    std::string prefix;  // names of this peer's elements begin with it
    GstElement* webrtc = nullptr;
    std::vector<GstElement*> elements;                      // added to the pipeline for this peer
    std::vector<std::pair<GstElement*, GstPad*>> tee_pads;  // requested from the capture's tees
    bool audio_linked = false, video_linked = false;
    GstElement* picture = nullptr;  // the appsink of the received picture
    std::string connection = "new", ice = "new";
    GstPad* playback_pad = nullptr;  // requested from the playback's mixer
    GstPad* playback_ghost = nullptr;
    std::atomic<std::uint64_t> audio_buffers{0}, video_frames{0};
    std::atomic<double> audio_level{-200};
    std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
};

// A call allocates and frees picture and sound buffers of a few hundred
// kilobytes on many streaming threads. With glibc's sliding mmap threshold,
// the first such buffer freed moves the threshold above their size, and
// from then on they come from the threads' heaps, which keep what they held:
// the process grew by about 10 MB with every call and never gave it back.
// A fixed threshold keeps every buffer that large mapped of its own and
// returned when freed. It is a setting of the whole process, made once,
// before the first call's threads start.
static void keep_frames_returnable() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
    Sink sink;
    bool test_media = false;
    GstElement* pipeline = nullptr;
    guint bus_watch = 0;
    GstElement* audio_bin = nullptr;  // microphone, Opus, tee
    GstElement* video_bin = nullptr;  // selector, VP8, tee, preview
    // A picture source feeding the selector of video_bin.
    struct Source {
        GstElement* bin = nullptr;
        GstPad* selector_pad = nullptr;  // requested from the selector
        GstPad* ghost = nullptr;         // video_bin's pad onto it
    };
    Source camera, screen;
    int screen_fd = -1;          // the portal's PipeWire connection
    std::string screen_session;  // the portal's session
    bool asking_screen = false;
    GstElement* playback = nullptr;  // real devices: the mixer, echo probe and speakers
    std::mutex playback_lock;        // receive pads link to it from streaming threads
    std::map<std::string, std::shared_ptr<Peer>> peers;
    int next_peer = 0;

    std::shared_ptr<Backlog> preview_backlog = std::make_shared<Backlog>();

    void emit(const nlohmann::json& event, Delivered delivered = {}) {
        if (sink) sink(event, std::move(delivered));
        else if (delivered) delivered();
    }

    // One encoded frame of a picture to the page (`id` "" for this
    // computer's own preview), on the main loop. While the page has too
    // many frames on their way, this picture's frames are left out up to
    // its next key frame, which a remote sender is asked for once the page
    // has caught up (this computer's encoder makes one every two seconds).
    void deliver_frame(const std::string& id, bool key, std::string data) {
        std::shared_ptr<Backlog> backlog = preview_backlog;
        if (!id.empty()) {
            auto peer = find(id);
            if (!peer) return;
            backlog = peer->backlog;
        }
        Backlog& b = *backlog;
        const bool behind = b.in_flight >= frames_in_flight_max;
        if (behind || (b.skipping && !key)) {
            b.skipping = true;
            ++b.skipped;
            const gint64 now = g_get_monotonic_time();
            if (!behind && !id.empty() && now - b.asked_key_at >= key_frame_ask_interval) {
                b.asked_key_at = now;
                ask_key_frame(id);
            }
            return;
        }
        b.skipping = false;
        ++b.in_flight;
        std::weak_ptr<Backlog> weak = backlog;
        emit({{"peer", id}, {"type", "frame"}, {"key", key}, {"data", std::move(data)}}, [weak] {
            if (auto held = weak.lock(); held && held->in_flight > 0) --held->in_flight;
        });
    }

    // The remote sender of a peer's picture is asked for a key frame: the
    // request goes upstream from the picture's sink, and webrtcbin sends it
    // on as a picture loss indication.
    void ask_key_frame(const std::string& id) {
        auto peer = find(id);
        if (!peer || !peer->picture) return;
        g_autoptr(GstPad) in = gst_element_get_static_pad(peer->picture, "sink");
        gst_pad_push_event(in, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }

    // Hands an event to the main loop from any thread.
    void emit_later(nlohmann::json event) {
        std::weak_ptr<Impl> weak = weak_from_this();
        post([weak, event = std::move(event)]() mutable {
            if (auto self = weak.lock()) self->emit(std::move(event));
        });
    }

    Status ensure_pipeline() {
        if (pipeline) return ok_status();
        keep_frames_returnable();
        if (!gst_init_check(nullptr, nullptr, nullptr)) return fail(engine_missing_text);
        g_autoptr(GstElementFactory) factory = gst_element_factory_find("webrtcbin");
        if (!factory) return fail(engine_missing_text);
        pipeline = gst_pipeline_new("kavri-call");
        g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        bus_watch = gst_bus_add_watch(bus, on_bus, this);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        return ok_status();
    }

    static gboolean on_bus(GstBus*, GstMessage* message, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string source = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "";
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
            const GstStructure* s = gst_message_get_structure(message);
            if (s && gst_structure_has_name(s, "level")) self->record_level(source, s);
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            g_autoptr(GError) error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            self->on_error(source, GST_MESSAGE_SRC(message), error);
        }
        return G_SOURCE_CONTINUE;
    }

    void record_level(const std::string& source, const GstStructure* s) {
        for (auto& [id, peer] : peers) {
            if (source.rfind(peer->prefix, 0) != 0) continue;
            const GValue* rms = gst_structure_get_value(s, "rms");
            if (!rms || !G_VALUE_HOLDS_BOXED(rms)) return;
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            auto* values = static_cast<GValueArray*>(g_value_get_boxed(rms));
            if (values && values->n_values > 0)
                peer->audio_level = g_value_get_double(g_value_array_get_nth(values, 0));
            G_GNUC_END_IGNORE_DEPRECATIONS
            return;
        }
    }

    // A device that stops, or a peer whose elements fail: the rest goes on.
    void on_error(const std::string& source, GstObject* element, const GError* error) {
        auto inside = [element](GstElement* bin) {
            return bin && gst_object_has_as_ancestor(element, GST_OBJECT(bin));
        };
        if (inside(screen.bin)) {
            stop_screen();
            emit({{"peer", ""}, {"type", "screen-ended"}});
            emit({{"peer", ""}, {"type", "media-error"}, {"text", screen_failed_text}});
            return;
        }
        if (inside(camera.bin)) {
            emit({{"peer", ""}, {"type", "media-error"}, {"text", device_text(true, error)}});
            drop_source(camera);
            return;
        }
        if (inside(audio_bin) || inside(video_bin)) {
            const bool video = inside(video_bin);
            emit({{"peer", ""}, {"type", "media-error"}, {"text", device_text(video, error)}});
            if (video) {
                if (screen.bin) {
                    stop_screen();
                    emit({{"peer", ""}, {"type", "screen-ended"}});
                }
                drop_source(camera);
            }
            drop_bin(video ? video_bin : audio_bin);
            return;
        }
        for (auto& [id, peer] : peers) {
            if (source.rfind(peer->prefix, 0) == 0 ||
                (peer->webrtc && gst_object_has_as_ancestor(element, GST_OBJECT(peer->webrtc)))) {
                peer->connection = "failed";
                emit({{"peer", id}, {"type", "state"}, {"connection", "failed"}, {"ice", peer->ice}});
                return;
            }
        }
    }

    void drop_bin(GstElement*& bin) {
        if (!bin) return;
        for (auto& [id, peer] : peers) {
            for (auto it = peer->tee_pads.begin(); it != peer->tee_pads.end();) {
                if (gst_object_has_as_ancestor(GST_OBJECT(it->first), GST_OBJECT(bin))) {
                    gst_element_release_request_pad(it->first, it->second);
                    gst_object_unref(it->second);
                    it = peer->tee_pads.erase(it);
                } else {
                    ++it;
                }
            }
        }
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline), bin);
        bin = nullptr;
    }

    // Builds and starts a bin of the pipeline; a device that will not open
    // leaves nothing behind and answers the error it gave.
    Result<GstElement*> start_bin(const std::string& description, const char* name, bool ghost) {
        g_autoptr(GError) error = nullptr;
        GstElement* made = gst_parse_bin_from_description(description.c_str(), ghost, &error);
        if (!made) return fail("");
        gst_object_set_name(GST_OBJECT(made), name);
        // A sink that waits for its first buffer (the encoder's preview before
        // any source, the speakers before any sound) must not take the
        // running pipeline back to pausing with it.
        g_object_set(made, "async-handling", TRUE, nullptr);
        gst_bin_add(GST_BIN(pipeline), made);
        return made;
    }

    // The first error the bus holds (a device that failed as it started).
    GError* pop_error() {
        g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        GError* first = nullptr;
        while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            if (!first) gst_message_parse_error(m, &first, nullptr);
            gst_message_unref(m);
        }
        return first;
    }

    void remove_bin(GstElement* bin) {
        gst_element_set_locked_state(bin, TRUE);
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline), bin);
    }

    // The playback every remote sound goes to, with the echo canceller's
    // probe; it starts before the microphone, whose canceller looks for it.
    Status start_playback() {
        if (playback || test_media) return ok_status();
        auto made = start_bin(device_playback, "playback-bin", false);
        if (!made) return fail(setup_failed_text);
        if (gst_element_sync_state_with_parent(*made) == GST_STATE_CHANGE_FAILURE) {
            g_autoptr(GError) error = pop_error();
            remove_bin(*made);
            return fail("Kavri Chat could not play sound on this computer.");
        }
        std::lock_guard<std::mutex> hold(playback_lock);
        playback = *made;
        return ok_status();
    }

    // A peer's sound into the playback (streaming thread).
    void play(const std::shared_ptr<Peer>& peer, GstPad* out) {
        std::lock_guard<std::mutex> hold(playback_lock);
        if (!playback) return;
        g_autoptr(GstElement) mixer = gst_bin_get_by_name(GST_BIN(playback), "playback-mix");
        peer->playback_pad = gst_element_request_pad_simple(mixer, "sink_%u");
        peer->playback_ghost = gst_ghost_pad_new(nullptr, peer->playback_pad);
        gst_pad_set_active(peer->playback_ghost, TRUE);
        gst_element_add_pad(playback, peer->playback_ghost);
        gst_pad_link(out, peer->playback_ghost);
    }

    void stop_playing(const std::shared_ptr<Peer>& peer) {
        std::lock_guard<std::mutex> hold(playback_lock);
        if (!peer->playback_pad) return;
        if (playback) {
            gst_element_remove_pad(playback, peer->playback_ghost);
            g_autoptr(GstElement) mixer = gst_bin_get_by_name(GST_BIN(playback), "playback-mix");
            gst_element_release_request_pad(mixer, peer->playback_pad);
        }
        gst_object_unref(peer->playback_pad);
        peer->playback_pad = peer->playback_ghost = nullptr;
    }

    Status start_microphone() {
        if (audio_bin) return ok_status();
        if (auto played = start_playback(); !played) return played;
        const std::string description = std::string(test_media ? test_audio : device_audio) + audio_tail;
        auto made = start_bin(description, "mic-bin", false);
        if (!made) return fail(device_text(false, nullptr));
        if (gst_element_sync_state_with_parent(*made) == GST_STATE_CHANGE_FAILURE) {
            g_autoptr(GError) error = pop_error();
            remove_bin(*made);
            return fail(device_text(false, error));
        }
        audio_bin = *made;
        return ok_status();
    }

    // The encoder every picture source feeds.
    Status start_encoder() {
        if (video_bin) return ok_status();
        auto made = start_bin(video_encoder, "video-bin", false);
        if (!made) return fail(setup_failed_text);
        g_autoptr(GstElement) preview = gst_bin_get_by_name(GST_BIN(*made), "preview");
        watch_frames(preview, nullptr);
        if (gst_element_sync_state_with_parent(*made) == GST_STATE_CHANGE_FAILURE) {
            g_autoptr(GError) error = pop_error();
            remove_bin(*made);
            return fail(setup_failed_text);
        }
        video_bin = *made;
        return ok_status();
    }

    // Adds a picture source in front of the encoder; the screen, while it
    // is shared, is the one that goes out.
    Result<Unit> add_source(Source& into, const std::string& description, bool is_screen, GError** error) {
        if (auto encoder = start_encoder(); !encoder) return encoder;
        auto made = start_bin(description, is_screen ? "screen-bin" : "camera-bin", true);
        if (!made) return fail("");
        g_autoptr(GstElement) selector = gst_bin_get_by_name(GST_BIN(video_bin), "video-select");
        Source source;
        source.bin = *made;
        source.selector_pad = gst_element_request_pad_simple(selector, "sink_%u");
        source.ghost = gst_ghost_pad_new(nullptr, source.selector_pad);
        gst_pad_set_active(source.ghost, TRUE);
        gst_element_add_pad(video_bin, source.ghost);
        g_autoptr(GstPad) out = gst_element_get_static_pad(source.bin, "src");
        gst_pad_link(out, source.ghost);
        // A source that ends (the desktop stopped the shared screen) must not
        // end the encoder that every peer shares.
        std::weak_ptr<Impl> weak = weak_from_this();
        gst_pad_add_probe(
            out, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
                auto* held = static_cast<std::pair<std::weak_ptr<Impl>, bool>*>(data);
                post([engine = held->first, is_screen = held->second] {
                    auto self = engine.lock();
                    if (!self) return;
                    if (is_screen && self->screen.bin) {
                        self->stop_screen();
                        self->emit({{"peer", ""}, {"type", "screen-ended"}});
                    } else if (!is_screen && self->camera.bin) {
                        self->drop_source(self->camera);
                    }
                });
                return GST_PAD_PROBE_DROP;
            },
            new std::pair<std::weak_ptr<Impl>, bool>(weak, is_screen),
            [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<Impl>, bool>*>(data); });
        if (gst_element_sync_state_with_parent(source.bin) == GST_STATE_CHANGE_FAILURE) {
            *error = pop_error();
            drop_source(source);
            return fail("");
        }
        into = source;
        choose_source();
        return ok_status();
    }

    // The screen while it is shared, else the camera; a new key frame, so
    // that every decoder takes the new picture at once.
    void choose_source() {
        if (!video_bin) return;
        GstPad* pad = screen.selector_pad ? screen.selector_pad : camera.selector_pad;
        if (!pad) return;
        g_autoptr(GstElement) selector = gst_bin_get_by_name(GST_BIN(video_bin), "video-select");
        g_object_set(selector, "active-pad", pad, nullptr);
        g_autoptr(GstElement) encoder = gst_bin_get_by_name(GST_BIN(video_bin), "video-encoder");
        g_autoptr(GstPad) out = gst_element_get_static_pad(encoder, "src");
        gst_pad_send_event(out, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }

    void drop_source(Source& source) {
        if (!source.bin) return;
        remove_bin(source.bin);
        if (video_bin && source.ghost) gst_element_remove_pad(video_bin, source.ghost);
        if (video_bin && source.selector_pad) {
            g_autoptr(GstElement) selector = gst_bin_get_by_name(GST_BIN(video_bin), "video-select");
            gst_element_release_request_pad(selector, source.selector_pad);
        }
        if (source.selector_pad) gst_object_unref(source.selector_pad);
        source = Source{};
        choose_source();
    }

    Status start_camera() {
        if (camera.bin) return ok_status();
        const std::string description = std::string(test_media ? test_video : device_video) + camera_tail;
        g_autoptr(GError) error = nullptr;
        if (auto added = add_source(camera, description, false, &error); !added) return fail(device_text(true, error));
        return ok_status();
    }

    void start_screen(std::function<void(Result<bool>)> done) {
        if (screen.bin) return done(true);
        if (asking_screen) return done(fail(screen_busy_text));
        if (auto made = ensure_pipeline(); !made) return done(made.failure());
        if (test_media) return done(show_screen(test_screen, -1, ""));
        asking_screen = true;
        std::weak_ptr<Impl> weak = weak_from_this();
        ask_screen([weak, done](Result<ScreenStream> asked) {
            auto self = weak.lock();
            if (self) self->asking_screen = false;
            if (!asked) return done(asked.failure());
            if (asked->fd < 0) return done(false);
            if (!self || !self->pipeline) {  // the call ended meanwhile
                ::close(asked->fd);
                close_screen(asked->session);
                return done(fail(screen_failed_text));
            }
            const std::string source = "pipewiresrc do-timestamp=true fd=" + std::to_string(asked->fd) +
                                       " path=" + std::to_string(asked->node) + " name=screen-src";
            done(self->show_screen(source, asked->fd, asked->session));
        });
    }

    Result<bool> show_screen(const std::string& source, int fd, const std::string& session) {
        g_autoptr(GError) error = nullptr;
        if (auto added = add_source(screen, source + screen_tail, true, &error); !added) {
            if (fd >= 0) ::close(fd);
            close_screen(session);
            return fail(screen_failed_text);
        }
        screen_fd = fd;
        screen_session = session;
        return true;
    }

    void stop_screen() {
        drop_source(screen);
        if (screen_fd >= 0) ::close(screen_fd);
        screen_fd = -1;
        close_screen(screen_session);
        screen_session.clear();
    }

    // Encoded frames of an appsink go to the page, one event each; `peer`
    // null is this computer's own preview.
    void watch_frames(GstElement* appsink, const std::shared_ptr<Peer>& peer) {
        struct Watch {
            std::weak_ptr<Impl> engine;
            std::weak_ptr<Peer> peer;
            bool remote;
        };
        auto* watch = new Watch{weak_from_this(), peer, peer != nullptr};
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink* sink, gpointer data) -> GstFlowReturn {
            auto* w = static_cast<Watch*>(data);
            g_autoptr(GstSample) sample = gst_app_sink_pull_sample(sink);
            if (!sample) return GST_FLOW_OK;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_OK;
            g_autofree char* data64 = g_base64_encode(map.data, map.size);
            const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            gst_buffer_unmap(buffer, &map);
            std::string id;
            if (w->remote) {
                auto p = w->peer.lock();
                if (!p) return GST_FLOW_OK;
                ++p->video_frames;
                id = p->id;
            }
            post([engine = w->engine, id = std::move(id), key, data = std::string(data64)]() mutable {
                if (auto self = engine.lock()) self->deliver_frame(id, key, std::move(data));
            });
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, watch,
                                   [](gpointer data) { delete static_cast<Watch*>(data); });
    }

    std::shared_ptr<Peer> find(const std::string& id) const {
        auto it = peers.find(id);
        return it == peers.end() ? nullptr : it->second;
    }

    // The signals of a peer's webrtcbin reach the main loop through a weak
    // hold on the peer, so a closed peer hears nothing more.
    template <class F>
    void connect(GstElement* element, const char* signal, F handler, const std::shared_ptr<Peer>& peer) {
        g_signal_connect_data(
            element, signal, G_CALLBACK(handler), new std::weak_ptr<Peer>(peer),
            [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Peer>*>(data); }, GConnectFlags(0));
    }

    Status open_peer(const std::string& id, const nlohmann::json& ice_servers) {
        if (find(id)) return ok_status();
        if (auto made = ensure_pipeline(); !made) return made;
        auto peer = std::make_shared<Peer>();
        peer->id = id;
        peer->prefix = "peer" + std::to_string(next_peer++) + "-";
        peer->webrtc = gst_element_factory_make("webrtcbin", (peer->prefix + "webrtc").c_str());
        if (!peer->webrtc) return fail(engine_missing_text);
        gst_util_set_object_arg(G_OBJECT(peer->webrtc), "bundle-policy", "max-bundle");
        const IceAddresses ice = ice_addresses(ice_servers);
        if (!ice.stun.empty()) g_object_set(peer->webrtc, "stun-server", ice.stun.c_str(), nullptr);
        for (const auto& turn : ice.turn) {
            gboolean added = FALSE;
            g_signal_emit_by_name(peer->webrtc, "add-turn-server", turn.c_str(), &added);
        }
        send_when_encoded(peer->webrtc);
        gst_bin_add(GST_BIN(pipeline), peer->webrtc);
        peer->elements.push_back(peer->webrtc);
        add_local_addresses(peer->webrtc);
        connect(peer->webrtc, "on-ice-candidate", on_candidate, peer);
        connect(peer->webrtc, "notify::connection-state", on_state, peer);
        connect(peer->webrtc, "notify::ice-connection-state", on_state, peer);
        connect(peer->webrtc, "pad-added", on_pad, peer);
        // Each signal's handler finds the engine through the peer's map.
        g_object_set_data(G_OBJECT(peer->webrtc), "kavri-engine", this);
        peers[id] = peer;
        gst_element_sync_state_with_parent(peer->webrtc);
        return ok_status();
    }

    // webrtcbin holds every packet it is given until the latency of what it
    // sends has passed since its capture: the largest of its inputs', which
    // is the sound's (its buffers and its encoder), so every picture waited
    // about 30 ms for nothing. Our sources are all live and pace themselves,
    // so what is sent goes out as soon as it is encoded, and the sender
    // reports, which let the other side line picture up with sound, map each
    // stream's capture time rather than the moment it left.
    static void send_when_encoded(GstElement* webrtc) {
        g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(unsync_input), nullptr);
        GstIterator* rtpbins = gst_bin_iterate_all_by_element_factory_name(GST_BIN(webrtc), "rtpbin");
        gst_iterator_foreach(
            rtpbins,
            [](const GValue* item, gpointer) {
                GObject* rtpbin = G_OBJECT(g_value_get_object(item));
                if (g_object_class_find_property(G_OBJECT_GET_CLASS(rtpbin), "rtcp-sync-send-time"))
                    g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
            },
            nullptr);
        gst_iterator_free(rtpbins);
    }

    static void unsync_input(GstBin* webrtc, GstBin* parent, GstElement* element, gpointer) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (parent == webrtc && factory && g_strcmp0(GST_OBJECT_NAME(factory), "clocksync") == 0)
            g_object_set(element, "sync", FALSE, nullptr);
    }

    // libnice finds no candidate on a machine whose only interface is the
    // loopback one: it is given every local address, loopback included.
    static void add_local_addresses(GstElement* webrtc) {
        GObject* ice = nullptr;
        g_object_get(webrtc, "ice-agent", &ice, nullptr);
        if (!ice) return;
        NiceAgent* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            GList* ips = nice_interfaces_get_local_ips(TRUE);
            for (GList* i = ips; i; i = i->next) {
                NiceAddress address;
                nice_address_init(&address);
                if (nice_address_set_from_string(&address, static_cast<const char*>(i->data)))
                    nice_agent_add_local_address(agent, &address);
            }
            g_list_free_full(ips, g_free);
            g_object_unref(agent);
        }
        g_object_unref(ice);
    }

    static std::shared_ptr<Peer> held(gpointer data) { return static_cast<std::weak_ptr<Peer>*>(data)->lock(); }

    static Impl* engine_of(GstElement* webrtc) {
        return static_cast<Impl*>(g_object_get_data(G_OBJECT(webrtc), "kavri-engine"));
    }

    static void on_candidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer data) {
        auto peer = held(data);
        Impl* self = engine_of(webrtc);
        if (!peer || !self || !candidate) return;
        self->emit_later(
            {{"peer", peer->id}, {"type", "candidate"}, {"candidate", candidate}, {"sdpMLineIndex", mline}});
    }

    static void on_state(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto peer = held(data);
        Impl* self = engine_of(webrtc);
        if (!peer || !self) return;
        int connection = 0, ice = 0;
        g_object_get(webrtc, "connection-state", &connection, "ice-connection-state", &ice, nullptr);
        std::weak_ptr<Impl> weak = self->weak_from_this();
        std::weak_ptr<Peer> weak_peer = peer;
        post([weak, weak_peer, connection, ice] {
            auto engine = weak.lock();
            auto p = weak_peer.lock();
            if (!engine || !p || engine->find(p->id) != p) return;
            p->connection = connection_text(connection);
            p->ice = ice_text(ice);
            engine->emit({{"peer", p->id}, {"type", "state"}, {"connection", p->connection}, {"ice", p->ice}});
        });
    }

    // A received stream: sound plays here, the picture's VP8 frames go to
    // the page. Linked at once on the streaming thread, so no data is lost.
    static void on_pad(GstElement* webrtc, GstPad* pad, gpointer data) {
        auto peer = held(data);
        Impl* self = engine_of(webrtc);
        if (!peer || !self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure* s = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
        const char* media = s ? gst_structure_get_string(s, "media") : nullptr;
        if (!media) return;
        const bool video = std::string(media) == "video";
        const std::string& p = peer->prefix;
        std::string description;
        if (video) {
            description = "queue ! rtpvp8depay request-keyframe=true ! appsink name=" + p +
                          "picture sync=false max-buffers=8 drop=true";
        } else {
            description = "queue ! rtpopusdepay ! opusdec plc=true ! audioconvert ! audioresample ! level name=" + p +
                          "level interval=200000000 post-messages=true ! identity name=" + p + "sound ! " +
                          (self->test_media ? "fakesink sync=false" : "queue");
        }
        GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
        if (!bin) return;
        gst_object_set_name(GST_OBJECT(bin), (p + (video ? "receive-video" : "receive-audio")).c_str());
        if (video) {
            GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), (p + "picture").c_str());
            self->watch_frames(sink, peer);
            peer->picture = sink;  // holds the reference taken by the lookup
        } else {
            g_autoptr(GstElement) sound = gst_bin_get_by_name(GST_BIN(bin), (p + "sound").c_str());
            g_autoptr(GstPad) out = gst_element_get_static_pad(sound, "src");
            std::weak_ptr<Peer> counted = peer;
            gst_pad_add_probe(
                out, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad*, GstPadProbeInfo*, gpointer d) {
                    if (auto p = static_cast<std::weak_ptr<Peer>*>(d)->lock()) ++p->audio_buffers;
                    return GST_PAD_PROBE_OK;
                },
                new std::weak_ptr<Peer>(counted), [](gpointer d) { delete static_cast<std::weak_ptr<Peer>*>(d); });
        }
        gst_bin_add(GST_BIN(self->pipeline), bin);
        if (!video && !self->test_media) {
            g_autoptr(GstPad) sound = gst_element_get_static_pad(bin, "src");
            self->play(peer, sound);
        }
        gst_element_sync_state_with_parent(bin);
        g_autoptr(GstPad) in = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, in);
        std::weak_ptr<Impl> weak = self->weak_from_this();
        std::weak_ptr<Peer> weak_peer = peer;
        post([weak, weak_peer, bin, video] {
            auto engine = weak.lock();
            auto p = weak_peer.lock();
            if (!engine || !p || engine->find(p->id) != p) return;
            p->elements.push_back(bin);
            engine->emit({{"peer", p->id}, {"type", "track"}, {"kind", video ? "video" : "audio"}});
        });
    }

    // One send branch of a peer: the capture's tee, a queue, the payloader
    // with the payload type the negotiation uses, into webrtcbin. The caps
    // say everything the description needs before any data has flowed:
    // browsers take Opus only as "opus/48000/2", and an offer whose sound
    // section they refuse leaves its bundled picture section unusable.
    void link_send(const std::shared_ptr<Peer>& peer, bool video, int type) {
        GstElement* bin = video ? video_bin : audio_bin;
        bool& linked = video ? peer->video_linked : peer->audio_linked;
        if (!bin || linked) return;
        g_autoptr(GstElement) tee = gst_bin_get_by_name(GST_BIN(bin), video ? "video-tee" : "audio-tee");
        const std::string name = peer->prefix + (video ? "send-video" : "send-audio");
        const std::string description =
            std::string("queue max-size-time=200000000 leaky=downstream ! ") +
            (video ? "rtpvp8pay picture-id-mode=15-bit mtu=1200 pt=" : "rtpopuspay mtu=1200 pt=") +
            std::to_string(type) + " ! capsfilter caps=application/x-rtp,media=" + (video ? "video" : "audio") +
            ",encoding-name=" + (video ? "VP8,clock-rate=90000" : "OPUS,clock-rate=48000,encoding-params=(string)2") +
            ",payload=" + std::to_string(type) + " ! queue";
        GstElement* branch = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
        if (!branch || !tee) return;
        gst_object_set_name(GST_OBJECT(branch), name.c_str());
        gst_bin_add(GST_BIN(pipeline), branch);
        peer->elements.push_back(branch);
        GstPad* sink = gst_element_request_pad_simple(peer->webrtc, "sink_%u");
        g_autoptr(GstPad) out = gst_element_get_static_pad(branch, "src");
        gst_pad_link(out, sink);
        gst_object_unref(sink);
        gst_element_sync_state_with_parent(branch);
        GstPad* from = gst_element_request_pad_simple(tee, "src_%u");
        g_autoptr(GstPad) in = gst_element_get_static_pad(branch, "sink");
        gst_pad_link_maybe_ghosting(from, in);
        peer->tee_pads.emplace_back(tee, from);
        linked = true;
        // The new peer's decoder starts with a key frame.
        if (video) gst_pad_push_event(in, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }

    void link_sends(const std::shared_ptr<Peer>& peer, Sends sends, const std::string* offer) {
        if (sends.audio) {
            const int type = offer ? payload_type(*offer, "opus") : offered_audio_type;
            if (type >= 0) link_send(peer, false, type);
        }
        if (sends.video) {
            const int type = offer ? payload_type(*offer, "VP8") : offered_video_type;
            if (type >= 0) link_send(peer, true, type);
        }
    }

    // Runs a webrtcbin action that answers through a promise, and hands the
    // promise's reply to `then` on the main loop.
    // `reply` is null when webrtcbin answered nothing (set-*-description on
    // success); `replied` is false when the promise was not answered at all.
    using Then = std::function<void(bool replied, const GstStructure* reply)>;
    void with_promise(const std::shared_ptr<Peer>& peer, const char* action, GstWebRTCSessionDescription* description,
                      Then then) {
        struct Wait {
            std::weak_ptr<Impl> engine;
            std::weak_ptr<Peer> peer;
            Then then;
        };
        auto* wait = new Wait{weak_from_this(), peer, std::move(then)};
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* promise, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
                const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
                GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
                post([engine = w->engine, peer = w->peer, then = w->then, copy, replied] {
                    auto e = engine.lock();
                    auto p = peer.lock();
                    if (e && p && e->find(p->id) == p) then(replied, copy);
                    else if (e) then(false, nullptr);
                    if (copy) gst_structure_free(copy);
                });
            },
            wait, [](gpointer data) { delete static_cast<Wait*>(data); });
        if (description) g_signal_emit_by_name(peer->webrtc, action, description, promise);
        else g_signal_emit_by_name(peer->webrtc, action, nullptr, promise);
        gst_promise_unref(promise);
    }

    static bool failed(bool replied, const GstStructure* reply) {
        return !replied || (reply && gst_structure_has_field(reply, "error"));
    }

    // A description browsers take: webrtcbin offers the bundled sections after
    // the first with port 0 and "bundle-only", which Chromium reads as a
    // section it cannot set up ("Failed to setup RTCP mux"); they are offered
    // as ordinary bundled sections, each saying it muxes RTP and RTCP.
    static void for_browsers(GstSDPMessage* sdp) {
        for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
            auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
            for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
                const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
                if (attribute && g_strcmp0(attribute->key, "bundle-only") == 0) {
                    gst_sdp_media_remove_attribute(media, a);
                    if (gst_sdp_media_get_port(media) == 0) gst_sdp_media_set_port_info(media, 9, 1);
                }
            }
            if (!gst_sdp_media_get_attribute_val(media, "rtcp-mux")) gst_sdp_media_add_attribute(media, "rtcp-mux", "");
        }
    }

    // create-offer or create-answer, then set-local-description.
    void make_local(const std::shared_ptr<Peer>& peer, bool offer, std::function<void(Result<Description>)> done) {
        const char* field = offer ? "offer" : "answer";
        with_promise(peer, offer ? "create-offer" : "create-answer", nullptr,
                     [this, peer, field, done](bool replied, const GstStructure* reply) {
                         GstWebRTCSessionDescription* made = nullptr;
                         if (failed(replied, reply) || !reply ||
                             !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr) ||
                             !made) {
                             done(fail(setup_failed_text));
                             return;
                         }
                         for_browsers(made->sdp);
                         g_autofree char* text = gst_sdp_message_as_text(made->sdp);
                         Description description{field, text ? text : ""};
                         with_promise(peer, "set-local-description", made,
                                      [done, description](bool replied, const GstStructure* set) {
                                          if (failed(replied, set)) done(fail(setup_failed_text));
                                          else done(description);
                                      });
                         gst_webrtc_session_description_free(made);
                     });
    }

    void close_peer(const std::string& id) {
        auto peer = find(id);
        if (!peer) return;
        peers.erase(id);
        for (auto& [tee, pad] : peer->tee_pads) {
            gst_element_release_request_pad(tee, pad);
            gst_object_unref(pad);
        }
        peer->tee_pads.clear();
        if (peer->picture) {
            GstAppSinkCallbacks none{};
            gst_app_sink_set_callbacks(GST_APP_SINK(peer->picture), &none, nullptr, nullptr);
            gst_object_unref(peer->picture);
            peer->picture = nullptr;
        }
        stop_playing(peer);
        for (gpointer handler : {reinterpret_cast<gpointer>(on_candidate), reinterpret_cast<gpointer>(on_state),
                                 reinterpret_cast<gpointer>(on_pad)})
            g_signal_handlers_disconnect_matched(peer->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr);
        for (GstElement* element : peer->elements) {
            gst_element_set_locked_state(element, TRUE);
            gst_element_set_state(element, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline), element);
        }
        peer->elements.clear();
        peer->webrtc = nullptr;
    }

    void end() {
        while (!peers.empty()) close_peer(peers.begin()->first);
        if (!pipeline) return;
        stop_screen();
        drop_source(camera);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        if (bus_watch) g_source_remove(bus_watch);
        bus_watch = 0;
        audio_bin = video_bin = nullptr;
        {
            std::lock_guard<std::mutex> hold(playback_lock);
            playback = nullptr;
        }
        gst_object_unref(pipeline);
        pipeline = nullptr;
    }
};

Engine::Engine(Sink sink, bool test_media) : impl_(std::make_shared<Impl>()) {
    impl_->sink = std::move(sink);
    impl_->test_media = test_media;
}

Engine::~Engine() { impl_->end(); }

Status Engine::start_media(bool audio, bool video) {
    if (auto made = impl_->ensure_pipeline(); !made) return made;
    if (audio) {
        if (auto started = impl_->start_microphone(); !started) return started;
    }
    if (video) {
        if (auto started = impl_->start_camera(); !started) return started;
    }
    return ok_status();
}

void Engine::set_enabled(bool audio, bool video) {
    if (impl_->audio_bin) {
        g_autoptr(GstElement) mic = gst_bin_get_by_name(GST_BIN(impl_->audio_bin), "mic");
        if (mic) g_object_set(mic, "mute", audio ? FALSE : TRUE, nullptr);
    }
    if (impl_->camera.bin) {
        // Camera off sends black frames at once, as a disabled track does;
        // a shared screen goes on.
        g_autoptr(GstElement) camera = gst_bin_get_by_name(GST_BIN(impl_->camera.bin), "camera");
        if (camera) {
            g_object_set(camera, "brightness", video ? 0.0 : -1.0, "contrast", video ? 1.0 : 0.0, "saturation",
                         video ? 1.0 : 0.0, nullptr);
        }
    }
}

bool Engine::has_audio() const { return impl_->audio_bin != nullptr; }
bool Engine::has_video() const { return impl_->camera.bin != nullptr; }

void Engine::start_screen(std::function<void(Result<bool>)> done) { impl_->start_screen(std::move(done)); }
void Engine::stop_screen() { impl_->stop_screen(); }
bool Engine::sharing_screen() const { return impl_->screen.bin != nullptr; }

Status Engine::open_peer(const std::string& id, const nlohmann::json& ice_servers) {
    return impl_->open_peer(id, ice_servers);
}

bool Engine::has_peer(const std::string& id) const { return impl_->find(id) != nullptr; }

void Engine::offer(const std::string& id, Sends sends, std::function<void(Result<Description>)> done) {
    auto peer = impl_->find(id);
    if (!peer) return done(fail(unknown_peer_text));
    impl_->link_sends(peer, sends, nullptr);
    impl_->make_local(peer, true, std::move(done));
}

void Engine::set_remote(const std::string& id, Description description, Sends sends, std::function<void(Status)> done) {
    auto peer = impl_->find(id);
    if (!peer) return done(fail(unknown_peer_text));
    const bool offer = description.type == "offer";
    if (!offer && description.type != "answer") return done(fail(setup_failed_text));
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp)
        return done(fail(setup_failed_text));
    if (offer) impl_->link_sends(peer, sends, &description.sdp);
    GstWebRTCSessionDescription* remote =
        gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    impl_->with_promise(peer, "set-remote-description", remote, [done](bool replied, const GstStructure* reply) {
        if (Impl::failed(replied, reply)) done(fail(setup_failed_text));
        else done(ok_status());
    });
    gst_webrtc_session_description_free(remote);
}

void Engine::answer(const std::string& id, std::function<void(Result<Description>)> done) {
    auto peer = impl_->find(id);
    if (!peer) return done(fail(unknown_peer_text));
    impl_->make_local(peer, false, std::move(done));
}

Status Engine::add_candidate(const std::string& id, unsigned mline, const std::string& candidate) {
    auto peer = impl_->find(id);
    if (!peer) return fail(unknown_peer_text);
    if (candidate.empty()) return ok_status();  // the end of the candidates
    g_signal_emit_by_name(peer->webrtc, "add-ice-candidate", mline, candidate.c_str());
    return ok_status();
}

void Engine::request_key_frame(const std::string& id) { impl_->ask_key_frame(id); }

std::uint64_t Engine::preview_frames_skipped() const { return impl_->preview_backlog->skipped; }

Result<PeerFigures> Engine::figures(const std::string& id) const {
    auto peer = impl_->find(id);
    if (!peer) return fail(unknown_peer_text);
    PeerFigures out;
    out.connection = peer->connection;
    out.ice = peer->ice;
    out.audio_buffers = peer->audio_buffers;
    out.audio_level = peer->audio_level;
    out.video_frames = peer->video_frames;
    out.frames_skipped = peer->backlog->skipped;
    return out;
}

void Engine::close_peer(const std::string& id) { impl_->close_peer(id); }

void Engine::end() { impl_->end(); }

}  // namespace kavri::calls
