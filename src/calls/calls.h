// Calls: the native WebRTC engine under the page's call logic. One GStreamer
// pipeline holds this computer's capture (microphone and camera, or test
// sources), encoded once (Opus and VP8), and one webrtcbin per remote device
// fed from it; every peer uses max-bundle, ICE through libnice with the
// conversation's STUN and TURN servers, and DTLS-SRTP. Remote sound plays
// here; remote pictures (and this computer's own preview) go to the page as
// encoded VP8 frames, never as raw pictures.
//
// Everything here runs on the main loop; GStreamer's own threads hand their
// news to it. Nothing waits on the network: offers and answers are handed on
// when webrtcbin has made them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/command.h"
#include "common/result.h"

namespace kavri::calls {

// What the engine tells the page, on the main loop: one JSON object with
// `peer` (a remote device's id, or "" for this computer) and `type`.
//   {"type":"candidate","candidate","sdpMLineIndex"}
//   {"type":"state","connection","ice"}
//   {"type":"track","kind":"audio"|"video"}
//   {"type":"frame","key":bool,"data":base64 of one VP8 frame}
//   {"type":"media-error","text"}: a device stopped; the text is for people
//   {"type":"screen-ended"}: the shared screen stopped (from the desktop, or
//     its stream failed)
// `delivered`, when given, is called once the page has taken the event in.
// A picture's frames wait on it: a page that falls behind (a busy machine)
// skips frames up to the next key frame rather than falling further behind,
// so what it shows stays recent and what waits for it stays small.
using Delivered = std::function<void()>;
using Sink = std::function<void(const nlohmann::json& event, Delivered delivered)>;

// A session description.
struct Description {
    std::string type;  // "offer" or "answer"
    std::string sdp;
};

// Which local media a peer sends.
struct Sends {
    bool audio = true;
    bool video = false;
};

// Figures of one peer, for tests and support.
struct PeerFigures {
    std::string connection;
    std::string ice;
    std::uint64_t audio_buffers = 0;   // decoded sound buffers played
    double audio_level = -200;         // last RMS of the played sound, dB
    std::uint64_t video_frames = 0;    // VP8 frames received
    std::uint64_t frames_skipped = 0;  // of those, left out while the page was behind
};

class Engine {
public:
    // `test_media`: a tone and a moving pattern in place of every device.
    Engine(Sink sink, bool test_media);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Opens (or keeps) the capture: a missing or busy device fails with a
    // sentence for people.
    Status start_media(bool audio, bool video);
    // Mute and camera off: act at once on what is sent to every peer.
    void set_enabled(bool audio, bool video);
    bool has_audio() const;
    bool has_video() const;

    // Screen sharing: the shared screen takes the camera's place in what is
    // sent to every peer (and in this computer's preview) until it stops.
    // Answers false when the person closed the desktop's picker.
    void start_screen(std::function<void(Result<bool>)> done);
    void stop_screen();
    bool sharing_screen() const;

    // One peer per remote device. `ice_servers` is the page's list of
    // {urls, username, credential}.
    Status open_peer(const std::string& id, const nlohmann::json& ice_servers);
    bool has_peer(const std::string& id) const;
    // Makes an offer (sending `sends`) and sets it as the local description.
    void offer(const std::string& id, Sends sends, std::function<void(Result<Description>)> done);
    // Sets the remote description; for an offer, the answer's send branches
    // are made first with the offer's payload types.
    void set_remote(const std::string& id, Description description, Sends sends, std::function<void(Status)> done);
    // Makes the answer to the remote offer and sets it as the local one.
    void answer(const std::string& id, std::function<void(Result<Description>)> done);
    Status add_candidate(const std::string& id, unsigned mline, const std::string& candidate);
    // Asks the remote side for a key frame (a decoder that starts late).
    void request_key_frame(const std::string& id);
    Result<PeerFigures> figures(const std::string& id) const;
    // Frames of this computer's own preview left out while the page was behind.
    std::uint64_t preview_frames_skipped() const;
    void close_peer(const std::string& id);
    // Ends every peer and the capture: the call ended, the page went away or
    // the program quits.
    void end();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A screen stream the desktop's ScreenCast portal handed over: a PipeWire
// connection (`fd`, owned by the receiver) and the stream's node; `fd` -1
// when the person closed the picker.
struct ScreenStream {
    int fd = -1;
    std::uint32_t node = 0;
    std::string session;  // the portal's session, closed when sharing stops
};
using ScreenDone = std::function<void(Result<ScreenStream>)>;
void ask_screen(ScreenDone done);
void close_screen(const std::string& session);

// The STUN and TURN addresses webrtcbin takes, from the page's ICE servers.
struct IceAddresses {
    std::string stun;               // "" when none
    std::vector<std::string> turn;  // each "turn(s)://user:pass@host:port[?transport=…]"
};
IceAddresses ice_addresses(const nlohmann::json& ice_servers);

// The payload type an offer gives to a codec ("opus", "VP8"), or -1.
int payload_type(const std::string& sdp, const std::string& codec);

// The commands the page's calls use (bodies for the command table).
Result<Reply> media_command(Context& ctx, const Call& call);
Result<Reply> enable_command(Context& ctx, const Call& call);
Result<Reply> peer_open_command(Context& ctx, const Call& call);
void peer_offer_command(Context& ctx, Call call, Responder respond);
void peer_remote_command(Context& ctx, Call call, Responder respond);
void peer_answer_command(Context& ctx, Call call, Responder respond);
Result<Reply> peer_candidate_command(Context& ctx, const Call& call);
Result<Reply> peer_key_frame_command(Context& ctx, const Call& call);
Result<Reply> peer_figures_command(Context& ctx, const Call& call);
Result<Reply> peer_close_command(Context& ctx, const Call& call);
void screen_command(Context& ctx, Call call, Responder respond);
Result<Reply> end_command(Context& ctx, const Call& call);

}  // namespace kavri::calls
