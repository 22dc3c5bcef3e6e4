// The state of one Prepare call, shared by the converter path and the PDF route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/documentparse/prepare.h"

namespace navoq::documentparse::detail {

class commandRunner;

class preparation {
 public:
  preparation(core::Context ctx, Config cfg, commandRunner& runner, StageCallback on_stage,
              UnitCallback on_unit, int page_total)
      : ctx_(std::move(ctx)),
        cfg_(std::move(cfg)),
        runner_(runner),
        on_stage_(std::move(on_stage)),
        on_unit_(std::move(on_unit)),
        page_total_(page_total) {}

  // From here on runs guard `dir` as a whole.
  void setTaskDirectory(const std::string& dir);
  const core::Context& ctx() const { return ctx_; }

  // Enters a stage and reports it.
  [[nodiscard]] core::Status stage(std::string_view name);
  // Checks a unit's Markdown against the limits, hands the unit over and reports progress.
  [[nodiscard]] core::Status deliver(int page, const std::optional<std::string>& markdown,
                                     const std::string& image_path,
                                     const std::vector<Asset>& assets);
  // One converter run on `input` in `dir`.
  [[nodiscard]] core::Result<conversion> convert(const std::string& input, std::string_view format,
                                                 const std::string& dir);
  // The PDF route (pdf.cpp): info, then every page split, converted and, without text, rendered.
  [[nodiscard]] core::Status pdf(const std::string& source, const std::string& task_dir);

 private:
  [[nodiscard]] core::Status pdfPage(const std::string& source, const std::string& task_dir,
                                     int page);
  [[nodiscard]] core::Status pdfPageIn(const std::string& source, const std::string& unit,
                                       int page);

  core::Context ctx_;
  Config cfg_;
  commandRunner& runner_;
  StageCallback on_stage_;
  UnitCallback on_unit_;
  std::string stage_;
  int last_page_ = 0;
  int page_total_ = 0;
  size_t markdown_total_ = 0;
};

}  // namespace navoq::documentparse::detail
