// Frames as the end-to-end tests compare them: what a port received, cut into
// 16-byte frames, and what the sender's console says it sent. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace vqtest {

// The frames in the bytes a port received; consecutive repeats (keepalives)
// collapse into one.
inline std::vector<std::string> distinct_frames(const std::string& bytes) {
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + vq::kFrameSize <= bytes.size(); at += vq::kFrameSize) {
    std::string frame = bytes.substr(at, vq::kFrameSize);
    if (frames.empty() || frames.back() != frame) frames.push_back(frame);
  }
  return frames;
}

// The frames the sender reports ("  frame: a5 01 ..."), as bytes, repeats
// collapsed.
inline std::vector<std::string> reported_frames(const std::string& out) {
  std::vector<std::string> frames;
  for (std::size_t at = out.find("  frame: "); at != std::string::npos;
       at = out.find("  frame: ", at + 1)) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    std::string bytes;
    for (std::size_t i = at + 9; i + 1 < end; i += 3) {
      bytes.push_back(static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16)));
    }
    if (frames.empty() || frames.back() != bytes) frames.push_back(bytes);
  }
  return frames;
}

}  // namespace vqtest
