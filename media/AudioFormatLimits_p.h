#pragma once
// The sound formats taken from a sender: the decoder opens nothing outside
// them and the player keeps its format.

namespace velmarinth {

inline bool formatSupported(int sampleRate, int channels)
{
    return channels >= 1 && channels <= 8 && sampleRate >= 8000 && sampleRate <= 192000;
}

} // namespace velmarinth
