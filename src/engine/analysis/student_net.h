// The student beat network: a small non-causal dilated convolutional network over a track's
// 48-band mel spectrogram that gives the map maker beat and downbeat activations. Its weights
// come from outside as a "VELS" version 1 binary file; the engine only parses and runs it.
//
// Sections: the weights file, the mel front end, the network, peak picking.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velqa::analysis {

inline constexpr int STUDENT_BANDS = 48;
inline constexpr double STUDENT_FMIN = 20;
inline constexpr double STUDENT_FMAX = 16000;
// Limits on the work a network may ask for, checked before it runs: multiply-adds per frame
// (the format allows 512 channels in 32 blocks, 25 million; useful networks need far less)
// and activation values held at once (channels × frames).
inline constexpr double STUDENT_MAX_MACS_PER_FRAME = 4e6;
inline constexpr double STUDENT_MAX_ACTIVATIONS = 64e6;

struct StudentModel {
  int ch = 0;
  int bands = 0;
  std::vector<int> dils;
  std::vector<float> params;
  // Offsets into params of each group.
  size_t inW = 0, inB = 0;
  std::vector<size_t> blockW, blockB, blockScale, blockShift;
  size_t headW = 0, headB = 0;
};

// The number of parameters of a network of this shape.
uint64_t studentParamCount(uint64_t ch, uint64_t bands, uint64_t nBlocks);
// Parses a weights file; none when it breaks any rule of the format (magic, version, field
// ranges, exact length, finite parameters).
std::optional<StudentModel> parseStudentWeights(std::span<const uint8_t> buffer);
// Multiply-adds per frame of this model.
double studentMacsPerFrame(const StudentModel& model);
// Whether running the model over n frames stays within the limits above.
bool studentWorkAcceptable(const StudentModel& model, size_t n);

// 48 triangular HTK-mel filters over the 1024 spectrum bins, frame-major (filter b at
// [b * 1024, (b + 1) * 1024)); each filter sums to 1 unless no bin falls inside it.
std::vector<float> melFilterbank(double sampleRate);
// The 48 bands of one spectrum of 1024 values (0..1), each quantised to a byte level.
void melBands(std::span<const float> filterbank, std::span<const float> spectrum,
              std::span<float> out);

struct StudentActivations {
  std::vector<float> beat, down;  // n values each, 0..1
};

// Runs the network over n frames of `model.bands` values each (frame-major). None when the
// work is not acceptable (refused before running), the input does not hold n frames, or
// `cancel` was set while it ran (checked once per output channel of every convolution).
std::optional<StudentActivations> runStudent(const StudentModel& model,
                                             std::span<const float> bands, size_t n,
                                             const std::atomic<bool>* cancel = nullptr);

// Peaks of an activation: frames 1..n-2 at least `threshold` and not lower than either
// neighbour, at least `minGap` frames after the previous accepted peak.
struct ActivationPeak {
  size_t frame = 0;
  float value = 0;
};
std::vector<ActivationPeak> pickPeaks(std::span<const float> act, float threshold, size_t minGap);

}  // namespace velqa::analysis
