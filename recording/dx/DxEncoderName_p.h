#pragma once
// The libav encoder that both H.264 writers of the video device stack open
// (DxCaptureEncoder's files and DxH264Encoder's elementary streams).

namespace velmarinth::recording::dx {

inline constexpr const char *kEncoderName = "libx264";

} // namespace velmarinth::recording::dx
