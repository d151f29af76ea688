/*
 * Chains the destination check, the export treatment and the write, stopping at the first error,
 * so a refused path costs no image work and a failed treatment never reaches the write.
 */
#include "lib/commands/save_output.h"

#include "inference/imaging/png_export.h"
#include "lib/commands/destination.h"

namespace morla {

Result<std::string> save_output(const std::string& path, const std::vector<uint8_t>& bytes, bool trim_transparent,
                                bool upscale_for_print) {
  auto destination = check_save_destination(path);
  if (!destination) return destination;
  auto png = prepare_export_png(bytes, trim_transparent, upscale_for_print);
  if (!png) return std::move(png).take_error();
  auto written = write_png_file(path, *png);
  if (!written) return std::move(written).take_error();
  return path;
}

}  // namespace morla
