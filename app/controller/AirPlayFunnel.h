#pragma once
// The connection-attempt funnel's record: every AirPlay connection attempt
// climbs five stages (begun, connected, RECORD, video keys, first picture);
// an attempt that stalls before the first picture is reported once with the
// last stage it reached and the step that did not complete.

namespace velmarinth::analytics {

struct AirPlayFunnel {
    enum Stage {
        NoAttempt = 0,
        Connecting = 1,   // a sender announced itself
        Connected = 2,    // its session is set up
        RecordStarted = 3,
        VideoKeysReady = 4,
        FirstFrame = 5,   // the attempt succeeded and is closed
    };

    // What a stalled attempt reports.
    struct Outcome {
        int stage = NoAttempt;
        const char *reason = "";
    };

    // The step that did not complete when an attempt stalls at `stage`
    // (1 to 4); an empty text for any other stage.
    static const char *reasonForStage(int stage)
    {
        switch (stage) {
        case Connecting:
            return "pair_verify_failed";
        case Connected:
            return "setup_rejected";
        case RecordStarted:
            // The stream key could not be turned into video keys (a wrapped
            // key, which this receiver cannot unwrap).
            return "fairplay_failed";
        case VideoKeysReady:
            return "no_video_frames";
        default:
            return "";
        }
    }
};

} // namespace velmarinth::analytics
