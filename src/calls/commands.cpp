// The bodies of the calls commands. Each reads and checks its arguments,
// then works the engine on the main loop; the ones that wait for webrtcbin
// answer when it has answered.
#include "calls/calls.h"

namespace kavri::calls {

namespace {

constexpr const char* no_calls_text = "Calls are not available in this build of Kavri Chat.";
constexpr std::size_t longest_peer_id = 200;

Result<Reply> null_reply() { return Reply(NullReply{}); }

// The id a peer command names. The size counts bytes: 200 pass, 201 are refused. An empty id is
// refused because "" stands for this computer in the engine's events.
Result<std::string> peer_id(const Call& call) {
    auto id = arg_text(call, "peer");
    if (!id) return id;
    if (id->empty() || id->size() > longest_peer_id)
        return fail("invalid args `peer` for command `" + call.name + "`: not a device id");
    return id;
}

// An absent key reads as false; a failure to read it goes back to the caller.
Result<bool> flag(const Call& call, std::string_view key) {
    auto value = arg_opt_bool(call, key);
    if (!value) return value.failure();
    return value->value_or(false);
}

// Both fields are set from the call, so the defaults of Sends do not apply: a call with neither
// key gives audio false, although the struct starts with true.
Result<Sends> sends(const Call& call) {
    auto audio = flag(call, "audio");
    if (!audio) return audio.failure();
    auto video = flag(call, "video");
    if (!video) return video.failure();
    return Sends{*audio, *video};
}

nlohmann::ordered_json description_json(const Description& d) {
    nlohmann::ordered_json out;
    out["type"] = d.type;
    out["sdp"] = d.sdp;
    return out;
}

// Runs `work` with the engine on the main loop; without one the call fails.
void on_main(Context& ctx, Responder respond, std::function<void(Engine&, Responder)> work) {
    if (!ctx.calls || !ctx.app) return respond(fail(no_calls_text));
    // The work takes the engine and the responder with it and not `ctx`, so it does not rely on
    // the context when it runs after the command has returned.
    ctx.app->post([engine = ctx.calls, respond, work = std::move(work)] { work(*engine, respond); });
}

}  // namespace

// Works the engine directly, without on_main, so it must itself run on the main loop; the same
// holds for the other bodies here that return a Result. If the microphone opens and the camera
// then fails, the call fails but the microphone stays open.
Result<Reply> media_command(Context& ctx, const Call& call) {
    auto want = sends(call);
    if (!want) return want.failure();
    if (!ctx.calls) return fail(no_calls_text);
    auto started = ctx.calls->start_media(want->audio, want->video);
    if (!started) return started.failure();
    nlohmann::ordered_json out;
    // What is open now, not what was asked for: asking for sound alone while the camera is already
    // open answers video true.
    out["audio"] = ctx.calls->has_audio();
    out["video"] = ctx.calls->has_video();
    return Reply(JsonReply{out});
}

// Both flags are applied on every call, so one that gives only `audio` true also turns an open
// camera's picture black. Without an engine there is nothing to mute and the call still succeeds.
Result<Reply> enable_command(Context& ctx, const Call& call) {
    auto want = sends(call);
    if (!want) return want.failure();
    if (ctx.calls) ctx.calls->set_enabled(want->audio, want->video);
    return null_reply();
}

Result<Reply> peer_open_command(Context& ctx, const Call& call) {
    auto id = peer_id(call);
    if (!id) return id.failure();
    auto ice = arg_opt_json(call, "ice");
    if (!ice) return ice.failure();
    if (!ctx.calls) return fail(no_calls_text);
    // No `ice` means an empty list, hence no STUN or TURN server. An id that is already open
    // succeeds and keeps its first servers; the new list is ignored.
    auto opened = ctx.calls->open_peer(*id, ice->value_or(nlohmann::json::array()));
    if (!opened) return opened.failure();
    return null_reply();
}

// Bad arguments are answered before anything is posted. The reply comes only after the offer has
// been set as the local description, so the page never sends one that webrtcbin refused.
void peer_offer_command(Context& ctx, Call call, Responder respond) {
    auto id = peer_id(call);
    if (!id) return respond(id.failure());
    auto want = sends(call);
    if (!want) return respond(want.failure());
    on_main(ctx, respond, [id = *id, want = *want](Engine& engine, Responder respond) {
        engine.offer(id, want, [respond](Result<Description> made) {
            if (!made) return respond(made.failure());
            respond(Reply(JsonReply{description_json(*made)}));
        });
    });
}

void peer_remote_command(Context& ctx, Call call, Responder respond) {
    auto id = peer_id(call);
    if (!id) return respond(id.failure());
    auto type = arg_text(call, "type");
    if (!type) return respond(type.failure());
    auto sdp = arg_text(call, "sdp");
    if (!sdp) return respond(sdp.failure());
    auto want = sends(call);
    if (!want) return respond(want.failure());
    // The type is not checked here: the engine refuses anything but "offer" and "answer". The
    // flags count only for an offer; with an answer they are read and then unused.
    on_main(ctx, respond,
            [id = *id, d = Description{*type, *sdp}, want = *want](Engine& engine, Responder respond) mutable {
                engine.set_remote(id, std::move(d), want, [respond](Status set) {
                    if (!set) return respond(set.failure());
                    respond(null_reply());
                });
            });
}

// Takes no audio or video flags because the send branches were made when peer_remote_command set
// the offer, which has to come first.
void peer_answer_command(Context& ctx, Call call, Responder respond) {
    auto id = peer_id(call);
    if (!id) return respond(id.failure());
    on_main(ctx, respond, [id = *id](Engine& engine, Responder respond) {
        engine.answer(id, [respond](Result<Description> made) {
            if (!made) return respond(made.failure());
            respond(Reply(JsonReply{description_json(*made)}));
        });
    });
}

Result<Reply> peer_candidate_command(Context& ctx, const Call& call) {
    auto id = peer_id(call);
    if (!id) return id.failure();
    auto candidate = arg_text(call, "candidate");
    if (!candidate) return candidate.failure();
    auto mline = arg_i64(call, "mline");
    if (!mline) return mline.failure();
    // Checked before the cast: -1 would turn into a huge unsigned line number. 0 and 64 are both
    // accepted.
    if (*mline < 0 || *mline > 64)
        return fail("invalid args `mline` for command `" + call.name + "`: not a media line");
    if (!ctx.calls) return fail(no_calls_text);
    // An empty candidate marks the end of the list; the engine accepts it and passes nothing on.
    auto added = ctx.calls->add_candidate(*id, static_cast<unsigned>(*mline), *candidate);
    if (!added) return added.failure();
    return null_reply();
}

Result<Reply> peer_key_frame_command(Context& ctx, const Call& call) {
    auto id = peer_id(call);
    if (!id) return id.failure();
    // Answers null whether or not a request went out: an unknown peer, or one whose picture has
    // not arrived yet, is passed over.
    if (ctx.calls) ctx.calls->request_key_frame(*id);
    return null_reply();
}

Result<Reply> peer_figures_command(Context& ctx, const Call& call) {
    auto id = peer_id(call);
    if (!id) return id.failure();
    if (!ctx.calls) return fail(no_calls_text);
    auto figures = ctx.calls->figures(*id);
    if (!figures) return figures.failure();
    nlohmann::ordered_json out;
    out["connection"] = figures->connection;
    out["ice"] = figures->ice;
    out["audioBuffers"] = figures->audio_buffers;
    // Stays at -200 until the first level of the peer's sound has been measured.
    out["audioLevel"] = figures->audio_level;
    out["videoFrames"] = figures->video_frames;
    out["framesSkipped"] = figures->frames_skipped;
    return Reply(JsonReply{out});
}

Result<Reply> peer_close_command(Context& ctx, const Call& call) {
    auto id = peer_id(call);
    if (!id) return id.failure();
    // Closing an unknown or already closed peer does nothing and succeeds, so the page may repeat
    // it.
    if (ctx.calls) ctx.calls->close_peer(*id);
    return null_reply();
}

// {on}: starts sharing the screen (the desktop asks which) or stops it.
// Answers {sharing}: false when the person closed the desktop's picker.
void screen_command(Context& ctx, Call call, Responder respond) {
    auto on = flag(call, "on");
    if (!on) return respond(on.failure());
    on_main(ctx, respond, [on = *on](Engine& engine, Responder respond) {
        auto answer = [respond](bool sharing) {
            nlohmann::ordered_json out;
            out["sharing"] = sharing;
            respond(Reply(JsonReply{out}));
        };
        if (!on) {
            // Does no harm when nothing is shared; the answer is false either way.
            engine.stop_screen();
            return answer(false);
        }
        engine.start_screen([respond, answer](Result<bool> started) {
            // Two different tests: a failed Result is an error, while a good one holding false
            // means the picker was closed. Starting again while already sharing answers true at
            // once.
            if (!started) return respond(started.failure());
            answer(*started);
        });
    });
}

Result<Reply> end_command(Context& ctx, const Call&) {
    // The engine itself stays usable: the next media, peer or screen call builds a new pipeline.
    if (ctx.calls) ctx.calls->end();
    return null_reply();
}

}  // namespace kavri::calls
