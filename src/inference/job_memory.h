// What one engine job is expected to hold at its peak, known before any pixel is decoded: the
// model's session, plus the removal mode's working memory, a fixed part and a part that grows
// with the image's pixel count (read from the file's header, `read_image_size`). The engine asks
// its caller to admit each job with this estimate (`AdmitJob`) before it decodes the image, so
// that the caller can keep the jobs that run at once within a memory budget.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "inference/imaging/decode.h"
#include "models/catalogue.h"

namespace morla {

// The session part of a model: the peak rise of one job on a tiny image, which is the session's
// weights, the runtime's working memory for one run at the model's input size and the model's
// input and output planes.
struct ModelMemory {
  std::string_view model_id;
  uint64_t session_bytes;
};

// The working memory of a removal mode beyond the session: a fixed part and bytes per pixel of
// the input image. `name` is the mode's name as the page shows it.
struct ModeMemory {
  std::string_view removal_mode;
  std::string_view name;
  uint64_t fixed_bytes;
  uint64_t bytes_per_pixel;
};

// Measured with bench/job_memory_bench on a Release build (x86-64, 8 cores, 23 GiB, Debian 12,
// ONNX Runtime 1.26.0, the included models running their network at 768 x 768), each job in a
// fresh child process, as the rise of its peak resident memory above what the child held before
// the request. Sessions: one `process_image` of a 64 x 48 photo in mode "general". Modes: a
// photograph (JPEG) and an all-black PNG at 3, 12, 24 and 48 megapixels with each installed
// model, each sent as one `process_image` and as the one file of a `batch_process` (which keeps
// its session and exports the result); the face cutout on a drawn portrait with the
// face-parser-like test model, whose session is tiny. Bytes per pixel is the least-squares slope
// of the largest of those peaks over the two largest sizes, rounded up; the fixed part is the
// least that keeps every measured peak at or below session + fixed + slope x pixels. Each figure
// is the largest over the runs made (they differed by up to 15 MiB and 4 bytes per pixel); the
// logo figures are those of the graphic cutout as it releases its planes today. The
// engine releases a single image's session before the mode's heaviest part, so the sum
// overstates large single images by up to the session; it never understated a measured job. The
// largest, a 48-megapixel black PNG in mode "logo" as a folder's file, peaked at 3585 MiB and is
// counted at 3910 MiB.
//
// "balanced", "max" and "portrait" are downloaded models that could not be installed where the
// others were measured. Their sessions are counted as twice the file (the weights and their
// pre-packed copy) plus the working memory of one run: the included models took 673 MiB beyond
// twice their file at 768 x 768, scaled here by the area of the model's input (1024 x 1024:
// 1196 MiB; 512 x 512: 299 MiB). Measure them with the bench where they are installed.
inline constexpr ModelMemory kModelMemory[] = {
    {"fast", uint64_t{843} << 20},
    {"balanced", uint64_t{1623} << 20},
    {"max", uint64_t{3051} << 20},
    {"portrait", uint64_t{401} << 20},
    {"logo", uint64_t{841} << 20},
};

// Any other mode text runs the composition alone and is counted as "general".
inline constexpr ModeMemory kModeMemory[] = {
    {"general", "General", 0, 28},
    {"logo", "Logo", 0, 67},
    {"portrait", "Face Cutout", uint64_t{108} << 20, 14},
};

// One job as the caller sees it before admitting it.
struct JobMemory {
  ImageSize size;               // 0 x 0 for a folder run's session before its first file
  std::string_view mode_name;   // ModeMemory::name, or the mode text as sent for another mode
  std::string_view model_name;  // the model's display name
  uint64_t bytes = 0;           // the estimate
};

// The estimate of a job on an image of `size` in `removal_mode` with `model`.
JobMemory job_memory(const ModelDefinition& model, std::string_view removal_mode, ImageSize size);

// The text that refuses a job whose estimate alone exceeds `budget_bytes`, e.g. "This 14000 ×
// 14000 image needs about 14.1 GB of memory in Logo mode, more than the 12.6 GB this computer
// can give it". Gigabytes are 10^9 bytes, the need rounded up and the budget down to a tenth, so
// that the first figure is always the larger. For a session before any image: "The Max Quality
// model needs about ...".
std::string memory_refusal_text(const JobMemory& job, uint64_t budget_bytes);

// Asked by the engine before it decodes an image (and, for a folder run, before it loads the
// model's session), with the estimate. Returns once the job may start, or fails with the text
// that refuses it; the engine reports that text as the job's failure. When the job has to wait
// for memory that other jobs hold, `before_waiting` is called first: a folder run releases its
// session there, so that a waiting run holds nothing. An empty AdmitJob admits every job at once.
using AdmitJob = std::function<Status(const JobMemory& job, const std::function<void()>& before_waiting)>;

}  // namespace morla
