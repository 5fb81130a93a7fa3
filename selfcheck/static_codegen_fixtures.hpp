#pragma once

/// Lowered steps and a patch verifier shared by the template-planning checks and unit tests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/static_codegen/template_values.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime::static_codegen::fixtures {

/// An exchange step of `phase`, epoch 0, whose one-word row takes part in the exchange when
/// `active` and is the idle row otherwise.
inline orvel_compiler::LoweredTileStep exchange(std::size_t phase, bool active) {
  const auto word = orvel_exchange::sans(active ? 1 : 0);
  return {orvel_compiler::LoweredTileStep::Exchange{
      phase, 0, std::make_shared<const std::vector<std::uint32_t>>(1, word)}};
}

/// A compute step of `phase` writing tensor 3 at 0x80000 from tensors 1 and 2 at 0x50000 and
/// `input_address`.
inline orvel_compiler::LoweredTileStep compute_with_operation(std::size_t phase,
                                                              std::uint32_t input_address,
                                                              std::vector<std::uint32_t> arguments,
                                                              std::string operation) {
  orvel_compiler::LoweredComputeCommand command;
  command.op = orvel_compiler::OpId{phase};
  command.phase = phase;
  command.output = orvel_compiler::TensorId{3};
  command.inputs = {orvel_compiler::TensorId{1}, orvel_compiler::TensorId{2}};
  command.output_address = 0x80000;
  command.input_addresses = {0x50000, input_address};
  command.arguments = std::move(arguments);
  command.specialization.operation = std::move(operation);
  command.specialization.shape = {12, 64, 64};
  command.specialization.worker_count = 6;
  command.specialization.role = "inner-block";
  command.specialization.alignment = 32;
  return {orvel_compiler::LoweredTileStep::Compute{std::move(command)}};
}

/// `compute_with_operation` running "gemm_f16_accumulate".
inline orvel_compiler::LoweredTileStep compute(std::size_t phase, std::uint32_t input_address,
                                               std::vector<std::uint32_t> arguments) {
  return compute_with_operation(phase, input_address, std::move(arguments), "gemm_f16_accumulate");
}

/// The message of a failed result, or "<no error>" for a value, so that a check never reads the
/// error of a success.
template <typename T>
std::string error_text(const orvel_runtime::Result<T>& result) {
  return result ? std::string("<no error>") : result.error().message();
}

/// Short builders of record words, template values and patch entries.
inline StaticTemplateRecordWord value(std::uint32_t word) {
  return {StaticTemplateRecordWord::Value{word}};
}
inline StaticTemplateRecordWord symbol(std::string name) {
  return {StaticTemplateRecordWord::Symbol{std::move(name)}};
}
inline TemplateValue constant(std::uint32_t word) { return {TemplateValue::Constant{word}}; }
inline TemplateValue record(std::uint16_t slot) { return {TemplateValue::Record{slot}}; }
inline TemplateValue record_offset(std::uint16_t slot, std::int32_t offset) {
  return {TemplateValue::RecordOffset{slot, offset}};
}
inline TemplateValue shared_word(std::uint16_t index) { return {TemplateValue::Shared{index}}; }
inline StaticTemplatePatchEntry delta(std::uint16_t slot, std::int16_t amount) {
  return {slot, {StaticTemplatePatchValue::Delta{amount}}};
}
inline StaticTemplatePatchEntry replace(std::uint16_t slot, StaticTemplateRecordWord word) {
  return {slot, {StaticTemplatePatchValue::Word{std::move(word)}}};
}

/// Empty when `patch` turns `previous` into `next` with every entry well formed: a slot that
/// changes, a `Delta` only between two values that adds up to the new value, a `Word` equal to the
/// new word. Otherwise the first fault; a `Delta` between other words reads
/// "invalid template patch encoding".
inline std::string verify_template_patch(std::span<const StaticTemplateRecordWord> previous,
                                         std::span<const StaticTemplateRecordWord> next,
                                         std::span<const StaticTemplatePatchEntry> patch) {
  using orvel_support::str_cat;
  std::vector<StaticTemplateRecordWord> record(previous.begin(), previous.end());
  for (const auto& entry : patch) {
    if (entry.slot >= record.size() || entry.slot >= next.size()) {
      return str_cat("patch slot ", entry.slot, " is outside the record");
    }
    auto& word = record[entry.slot];
    const auto& wanted = next[entry.slot];
    if (word == wanted) {
      return str_cat("patch slot ", entry.slot, " does not change");
    }
    if (const auto* delta = std::get_if<StaticTemplatePatchValue::Delta>(&entry.value.value)) {
      auto* old_value = std::get_if<StaticTemplateRecordWord::Value>(&word.value);
      const auto* new_value = std::get_if<StaticTemplateRecordWord::Value>(&wanted.value);
      if (old_value == nullptr || new_value == nullptr) {
        return "invalid template patch encoding";
      }
      old_value->value += static_cast<std::uint32_t>(static_cast<std::int32_t>(delta->delta));
      if (old_value->value != new_value->value) {
        return str_cat("patch delta at slot ", entry.slot, " misses the new value");
      }
    } else {
      word = std::get<StaticTemplatePatchValue::Word>(entry.value.value).word;
      if (word != wanted) {
        return str_cat("patch word at slot ", entry.slot, " is not the new word");
      }
    }
  }
  if (!std::ranges::equal(record, next)) {
    return "patched record differs from the next record";
  }
  return {};
}

}  // namespace orvel_runtime::static_codegen::fixtures
