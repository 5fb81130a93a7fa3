/*
 * Turns compute commands, exchange phases and idle phases into profile steps, each with an
 * operation text and a list of name and value metadata. The public builders look up what they need
 * in the schedule and pass it to the record functions in `detail`, which fill in the step from
 * those facts alone and can therefore also serve a caller that gathered the facts another way.
 * Texts go through the `RecordStorage` handed down to each record function; the public builders
 * pass a default one. Metadata room is reserved before the first entry is appended, and entries
 * keep the order in which they are appended.
 */
#include "orvel_runtime/profile_steps.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "orvel_runtime/error.hpp"

namespace orvel_runtime {

namespace {

using orvel_compiler::KernelCommand;
using orvel_compiler::Metadata;
using orvel_compiler::metadata_value;
using orvel_compiler::Phase;
using orvel_compiler::Schedule;
using orvel_package::ProfileMetadata;
using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;
using orvel_package::Text;
using orvel_support::str_cat;

// Metadata entry that can supply a step's operation text; exchange and idle records leave it out
// of the entries they take over from commands.
const std::string LABEL = "label";

/// Builders leave room for one more metadata entry: a profile's steps are labelled with their
/// semantic region right after sequencing, and the room keeps that from moving every entry.
constexpr std::size_t LABEL_ROOM = 1;

// The largest index value, which no position in a metadata list can reach, so it can stand for "no
// label seen".
constexpr std::size_t NO_LABEL = static_cast<std::size_t>(-1);

/// Profile records carry indices in 32 bits; larger indices keep their low 32 bits.
std::uint32_t low_bits(std::size_t index) { return static_cast<std::uint32_t>(index); }

/// The characters of a text being put together: on the stack while they fit, so that a record's
/// texts are written once, into their handles or their arena.
class TextPieces {
 public:
  // Once anything has spilled, later pieces go to the heap too, however short, or the text would
  // lose its order. With 90 characters held, a piece of 10 would make 100, above the 96 available,
  // so both end up in `spill_`.
  void add(std::string_view text) {
    if (!spill_.empty() || size_ + text.size() > CAPACITY) [[unlikely]] {
      spill(text);
      return;
    }
    char* to = chars_ + size_;
    if (text.size() <= 8) {
      // Short pieces (names, numbers) are copied a byte at a time rather than by a call.
      for (std::size_t i = 0; i < text.size(); ++i) {
        to[i] = text[i];
      }
    } else {
      std::memcpy(to, text.data(), text.size());
    }
    size_ += text.size();
  }
  template <orvel_support::detail::MessageInteger T>
  void add(T value) {
    // Enough for a 64-bit integer in decimal, which takes at most 20 characters including a sign,
    // so the conversion result is used without an error check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  // A non-empty `spill_` holds the whole text, earlier stack characters included, so exactly one
  // of the two buffers is read.
  Text text(const detail::RecordStorage& storage) const {
    return storage.text(spill_.empty() ? std::string_view(chars_, size_) : std::string_view(spill_));
  }

 private:
  /// Moves on to the heap once the pieces outgrow the stack; they then never fit it again.
  void spill(std::string_view text) {
    // Only the first spill carries the stack characters over; repeating it would put the beginning
    // of the text in twice.
    if (spill_.empty()) {
      spill_.assign(chars_, size_);
    }
    spill_.append(text);
  }

  static constexpr std::size_t CAPACITY = 96;
  // Left uninitialised: only the first `size_` characters have been written and may be read.
  char chars_[CAPACITY];
  std::size_t size_ = 0;
  std::string spill_;
};

/// Concatenates `pieces` as `str_cat` does, into a text in `storage`.
template <typename... Pieces>
Text text_cat(const detail::RecordStorage& storage, const Pieces&... pieces) {
  // The fold over the comma operator adds the pieces strictly from left to right, so the text
  // follows the argument order.
  TextPieces text;
  (text.add(pieces), ...);
  return text.text(storage);
}

/// Appends `name` = `value`, both texts made for this entry.
void append_entry(orvel_package::ProfileMetadataList& metadata, Text name, Text value) {
  metadata.emplace_back(std::move(name), std::move(value));
}

/// Appends `profile_metadata(name, value)`, its texts in `storage`.
template <ProfileValue Value>
void append_entry(const detail::RecordStorage& storage, orvel_package::ProfileMetadataList& metadata,
                  std::string_view name, const Value& value) {
  // Only values that are already text go through `storage`; numbers, flags and addresses are
  // formatted by `profile_value_text`, and just their name uses it.
  if constexpr (detail::ProfileText<Value>) {
    metadata.emplace_back(storage.text(name), storage.text(std::string_view(value)));
  } else {
    metadata.emplace_back(storage.text(name), detail::profile_value_text(value));
  }
}

Text shape_text(const detail::RecordStorage& storage, std::span<const std::size_t> shape) {
  TextPieces text;
  // The separator goes before every dimension but the first: {2, 3, 4} gives "2x3x4", a single
  // dimension has no "x", and an empty shape gives an empty text.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) {
      text.add("x");
    }
    text.add(shape[i]);
  }
  return text.text(storage);
}

/// The command that an exchange in `phase` feeds on `tile`: in the following compute phase, the
/// tile's first command, else that phase's first command. `phase` is a phase of the schedule.
const KernelCommand* next_command(const Schedule& schedule, std::uint16_t tile, std::size_t phase) {
  // The last phase has nothing after it. Null is also returned when the next phase is not a
  // compute phase or has no commands; `exchange_record` then names the exchange by its phase
  // number.
  if (phase + 1 >= schedule.phases.size()) {
    return nullptr;
  }
  const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase + 1].value);
  if (compute == nullptr || compute->commands.empty()) {
    return nullptr;
  }
  // The pointer refers into the schedule's own command list, so it is valid only while the
  // schedule is alive and unchanged.
  const auto on_tile = std::ranges::find(compute->commands, tile, &KernelCommand::tile);
  return on_tile != compute->commands.end() ? &*on_tile : &compute->commands.front();
}

/// What an exchange record reads of the whole schedule: every transfer of the phase is looked at.
detail::ExchangeFacts scanned_exchange_facts(const Schedule& schedule, std::uint16_t tile,
                                             std::size_t phase) {
  const auto* exchange =
      std::get_if<Phase::Exchange>(&detail::profile_phase(schedule, phase).value);
  // A phase that is not an exchange keeps an empty transfer list, which gives a record with zero
  // counts instead of a failure. A phase index outside the schedule is caught earlier, by
  // `profile_phase`.
  detail::ExchangeFacts facts;
  if (exchange != nullptr) {
    facts.transfers = exchange->transfers;
  }
  facts.next = next_command(schedule, tile, phase);
  return facts;
}

/// Entries of a next command's metadata that the synchronisation record keeps: those whose
/// "next_" name is "next_kernel", "next_role" or begins with "next_layer".
bool kept_by_synchronization(std::string_view metadata_name) {
  // Takes the name without its prefix: "layer_index" passes and is stored as "next_layer_index",
  // while "shape" is dropped.
  return metadata_name == "kernel" || metadata_name == "role" || metadata_name.starts_with("layer");
}

// Numbered entries such as "send_0" and "receive_0" match none of these, which is why the totals
// are listed by full name and not by a "send_" or "receive_" prefix.
bool kept_by_compaction(std::string_view name) {
  return name == "active" || name == "send_count" || name == "receive_count" ||
         name == "send_bytes" || name == "receive_bytes" || name.starts_with("next_");
}

/// Appends every entry of `metadata` but "label", and returns the label's value or null: one walk
/// of the map, without a look-up.
const std::string* append_unlabelled_metadata(const detail::RecordStorage& storage,
                                              orvel_package::ProfileMetadataList& out,
                                              const Metadata& metadata) {
  // Points into `metadata`, so the caller has to use it while the command's map still exists.
  const std::string* label = nullptr;
  for (const auto& [name, value] : metadata) {
    if (name == LABEL) {
      label = &value;
    } else {
      append_entry(storage, out, name, value);
    }
  }
  return label;
}

/// "tensor={},{peer_name}={},bytes={}" of one transfer.
Text transfer_text(const detail::RecordStorage& storage, std::size_t tensor,
                   std::string_view peer_name, std::uint16_t peer, std::uint32_t bytes) {
  // `peer_name` brings its own comma and equals sign. Tensor 7 with ",destination_tile=", peer 3
  // and 64 bytes gives "tensor=7,destination_tile=3,bytes=64".
  return text_cat(storage, "tensor=", tensor, peer_name, peer, ",bytes=", bytes);
}

}  // namespace

std::size_t lowered_step_phase(const orvel_compiler::LoweredTileStep& step) { return step.phase(); }

ProfileStep compute_profile_step(std::size_t local_index,
                                 const orvel_compiler::LoweredComputeCommand& command) {
  return detail::compute_record(detail::RecordStorage(), local_index, command);
}

ProfileStep detail::compute_record(const RecordStorage& storage, std::size_t local_index,
                                   const orvel_compiler::LoweredComputeCommand& command) {
  const auto& key = command.specialization;
  ProfileStep step;
  step.local_index = low_bits(local_index);
  step.phase = low_bits(command.phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Compute;
  step.kernel = storage.text(key.operation);

  // An input is recorded only when it has both a tensor and an address: three inputs with two
  // addresses give two pairs, and the loop below stays inside both lists.
  const std::size_t pairs = std::min(command.inputs.size(), command.input_addresses.size());
  auto& metadata = step.metadata;
  // Six fixed entries, the label room, two entries per input pair, and one per argument and
  // metadata entry. Two pairs, three arguments and four metadata entries reserve 6 + 1 + 4 + 3 + 4
  // = 18.
  storage.reserve(metadata, 6 + LABEL_ROOM + 2 * pairs + command.arguments.size() +
                               command.metadata.size());
  append_entry(storage, metadata, "role", key.role);
  append_entry(metadata, "shape", shape_text(storage, key.shape));
  append_entry(storage, metadata, "worker_count", key.worker_count);
  append_entry(storage, metadata, "alignment", key.alignment);
  append_entry(storage, metadata, "output_tensor", command.output.index);
  append_entry(storage, metadata, "output_address", ProfileAddress{command.output_address});
  for (std::size_t i = 0; i < pairs; ++i) {
    append_entry(metadata, text_cat(storage, "input_", i, "_tensor"),
                 profile_value_text(command.inputs[i].index));
    append_entry(metadata, text_cat(storage, "input_", i, "_address"),
                 profile_value_text(ProfileAddress{command.input_addresses[i]}));
  }
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    append_entry(metadata, text_cat(storage, "argument_", i),
                 profile_value_text(command.arguments[i]));
  }
  std::size_t label = NO_LABEL;
  for (const auto& [name, value] : command.metadata) {
    if (name == LABEL) {
      // Taken before the append, so this is the position the label entry is about to get. Unlike
      // the phase record, this one keeps the label among its metadata as well.
      label = metadata.size();
    }
    append_entry(storage, metadata, name, value);
  }
  // The label wins over the kernel name. Without one, operation "matmul" gives "matmul" when the
  // role is empty and "matmul (worker)" when the role is "worker".
  if (label != NO_LABEL) {
    step.operation = std::as_const(metadata)[label].value;
  } else if (key.role.empty()) {
    step.operation = step.kernel;
  } else {
    step.operation = text_cat(storage, key.operation, " (", key.role, ")");
  }
  return step;
}

ProfileStep exchange_profile_step(const Schedule& schedule, std::uint16_t tile,
                                  std::size_t local_index, std::size_t phase, std::size_t epoch,
                                  bool active) {
  return detail::exchange_record(detail::RecordStorage(), scanned_exchange_facts(schedule, tile, phase),
                                 tile, local_index, phase, epoch, active,
                                 detail::ExchangeForm::Full);
}

ProfileStep synchronization_profile_step(const Schedule& schedule, std::uint16_t tile,
                                         std::size_t local_index, std::size_t phase,
                                         std::size_t epoch, bool active) {
  return detail::exchange_record(detail::RecordStorage(), scanned_exchange_facts(schedule, tile, phase),
                                 tile, local_index, phase, epoch, active,
                                 detail::ExchangeForm::Synchronization);
}

ProfileStep idle_compute_profile_step(const Schedule& schedule, std::size_t local_index,
                                      orvel_compiler::OpId op, std::size_t phase) {
  const auto* compute = std::get_if<Phase::Compute>(&detail::profile_phase(schedule, phase).value);
  // A phase of another kind or without commands still gives an idle record, one that names only
  // the op.
  if (compute == nullptr || compute->commands.empty()) {
    return detail::idle_record(detail::RecordStorage(), nullptr, {}, local_index, op, phase);
  }
  return detail::idle_record(detail::RecordStorage(), &compute->commands.front(),
                             detail::common_metadata(compute->commands), local_index, op, phase);
}

ProfileStep phase_compute_profile_step(const Schedule& schedule, std::uint16_t tile,
                                       std::size_t local_index, std::size_t phase) {
  const auto* compute = std::get_if<Phase::Compute>(&detail::profile_phase(schedule, phase).value);
  // Stricter than the idle builder: a phase that is not a compute phase contradicts the caller's
  // program here, and there is no op to fall back on.
  if (compute == nullptr) {
    unreachable("expected a compute phase");
  }
  // The tile's first command describes the whole step and the others are only counted: three
  // commands on the tile give the kernel, shape and metadata of the first and "active_commands" =
  // 3.
  const KernelCommand* first = nullptr;
  std::size_t active_commands = 0;
  for (const auto& command : compute->commands) {
    if (command.tile == tile) {
      if (first == nullptr) {
        first = &command;
      }
      ++active_commands;
    }
  }
  // The schedule gives this tile nothing to do in the phase, so the step becomes an idle one with
  // the same local index.
  if (first == nullptr) {
    return idle_compute_profile_step(schedule, local_index, compute->op, phase);
  }
  return detail::phase_compute_record(detail::RecordStorage(), *first, active_commands, local_index,
                                      phase);
}

// Leaves a full exchange record with the entries that `exchange_record` writes for
// `ExchangeForm::Compact`, in the same order; the operation text stays as it was.
void compact_exchange_profile(ProfileStep& step) {
  erase_if(step.metadata,
           [](const ProfileMetadata& entry) { return !kept_by_compaction(entry.name); });
}

namespace detail {

// Checks the index before any builder uses it, so the phase list is never read past its end. The
// reference returned belongs to the schedule.
const Phase& profile_phase(const Schedule& schedule, std::size_t phase) {
  if (phase >= schedule.phases.size()) {
    unreachable(str_cat("profile phase ", phase, " is not a phase of the schedule"));
  }
  return schedule.phases[phase];
}

ProfileStep exchange_record(const RecordStorage& storage, const ExchangeFacts& facts,
                            std::uint16_t tile, std::size_t local_index, std::size_t phase,
                            std::size_t epoch, bool active, ExchangeForm form) {
  // Sends and receives of the tile among the transfers looked at, in schedule order.
  const auto for_each_transfer = [&](auto&& visit) {
    // `transfers` is either scanned whole or visited through `own`, whose values are positions in
    // `transfers`. Each visitor still compares tiles, because a visited transfer may concern the
    // tile as sender, receiver or, in a full scan, not at all.
    if (facts.all_transfers) {
      for (const auto& transfer : facts.transfers) {
        visit(transfer);
      }
    } else {
      for (const std::size_t position : facts.own) {
        visit(facts.transfers[position]);
      }
    }
  };
  std::size_t send_count = 0;
  std::size_t receive_count = 0;
  // Totals are 64 bits wide because single transfers have 32-bit sizes: two of 3000000000 bytes
  // already pass the 32-bit limit.
  std::uint64_t send_bytes = 0;
  std::uint64_t receive_bytes = 0;
  // A synchronisation record reports no traffic, so the walk over the transfers is skipped. In the
  // other forms a transfer from the tile to itself counts once as a send and once as a receive.
  if (form != ExchangeForm::Synchronization) {
    for_each_transfer([&](const orvel_compiler::Transfer& transfer) {
      if (transfer.source_tile == tile) {
        ++send_count;
        send_bytes += transfer.bytes;
      }
      if (transfer.destination_tile == tile) {
        ++receive_count;
        receive_bytes += transfer.bytes;
      }
    });
  }
  const KernelCommand* next = facts.next;

  ProfileStep step;
  step.local_index = low_bits(local_index);
  step.phase = low_bits(phase);
  step.epoch = low_bits(epoch);
  const bool synchronization = form == ExchangeForm::Synchronization;
  step.kind = synchronization ? ProfileStepKind::Synchronization : ProfileStepKind::Exchange;
  const std::string_view prefix = synchronization ? "sync before " : "";
  // With a next command the text reads like "sync before exchange for matmul (worker)"; without
  // one it is "sync before exchange phase 4", and the exchange record itself lacks the "sync
  // before " part.
  step.operation = next != nullptr
                       ? text_cat(storage, prefix, "exchange for ", next->specialization.operation,
                                  " (", next->specialization.role, ")")
                       : text_cat(storage, prefix, "exchange phase ", phase);

  auto& metadata = step.metadata;
  const bool with_transfers = form == ExchangeForm::Full;
  // An upper bound, as the label and, for synchronisation, other entries may be skipped below. A
  // full record with two sends, one receive and a next command of three entries reserves 5 + 1 + 3
  // + 5 = 14.
  storage.reserve(metadata, (synchronization ? 1 : 5) + LABEL_ROOM +
                               (with_transfers ? send_count + receive_count : 0) +
                               (next != nullptr ? 2 + next->metadata.size() : 0));
  append_entry(storage, metadata, "active", active);
  if (!synchronization) {
    append_entry(storage, metadata, "send_count", send_count);
    append_entry(storage, metadata, "receive_count", receive_count);
    append_entry(storage, metadata, "send_bytes", send_bytes);
    append_entry(storage, metadata, "receive_bytes", receive_bytes);
  }
  if (with_transfers) {
    // Numbers count this tile's sends, not positions in the schedule, so they run from "send_0"
    // without gaps. All sends come before the receives, whose numbers start again at 0.
    std::size_t i = 0;
    for_each_transfer([&](const orvel_compiler::Transfer& send) {
      if (send.source_tile == tile) {
        append_entry(metadata, text_cat(storage, "send_", i++),
                     transfer_text(storage, send.tensor.index, ",destination_tile=",
                                   send.destination_tile, send.bytes));
      }
    });
    i = 0;
    for_each_transfer([&](const orvel_compiler::Transfer& receive) {
      if (receive.destination_tile == tile) {
        append_entry(metadata, text_cat(storage, "receive_", i++),
                     transfer_text(storage, receive.tensor.index, ",source_tile=",
                                   receive.source_tile, receive.bytes));
      }
    });
  }
  if (next != nullptr) {
    append_entry(storage, metadata, "next_kernel", next->specialization.operation);
    append_entry(storage, metadata, "next_role", next->specialization.role);
    for (const auto& [name, value] : next->metadata) {
      // The next command's label is left out in both cases; a synchronisation record also drops
      // whatever `kept_by_synchronization` rejects.
      if (name != LABEL && (!synchronization || kept_by_synchronization(name))) {
        append_entry(metadata, text_cat(storage, "next_", name), storage.text(value));
      }
    }
  }
  return step;
}

// Intersects the metadata of all commands by name and value, starting from the first command's
// entries and narrowing them with each further command. The pointers returned lead into the first
// command's map, so they are valid only as long as that command. A single command yields all of
// its entries but the label.
std::vector<const MetadataEntry*> common_metadata(std::span<const KernelCommand> commands) {
  std::vector<const MetadataEntry*> common;
  if (commands.empty()) {
    return common;
  }
  for (const MetadataEntry& entry : commands.front().metadata) {
    if (entry.first != LABEL) {
      common.push_back(&entry);
    }
  }
  // Both lists ascend by name: one walk of each command's map keeps the entries it repeats, so a
  // phase of many commands costs no look-up per command and entry.
  for (const KernelCommand& other : commands.subspan(1)) {
    // Nothing can come back once the list is empty, so the remaining commands need no look.
    if (common.empty()) {
      break;
    }
    // `kept` never passes `candidate`, so survivors can be written over the front of the same
    // list. Against {a=1, b=3, c=0, d=4}, the candidates a=1, b=2, d=4 shrink to a and d: b
    // differs in value, and c matches no candidate.
    auto candidate = common.begin();
    auto kept = common.begin();
    for (auto it = other.metadata.begin(); it != other.metadata.end() && candidate != common.end();
         ++it) {
      while (candidate != common.end() && (*candidate)->first < it->first) {
        ++candidate;  // not in `other`: dropped
      }
      if (candidate != common.end() && (*candidate)->first == it->first) {
        if ((*candidate)->second == it->second) {
          *kept++ = *candidate;
        }
        ++candidate;
      }
    }
    // Also removes candidates not reached because `other` ran out first: their names come after
    // its last one, so it cannot hold them.
    common.erase(kept, common.end());
  }
  return common;
}

ProfileStep idle_record(const RecordStorage& storage, const KernelCommand* first,
                        std::span<const MetadataEntry* const> common, std::size_t local_index,
                        orvel_compiler::OpId op, std::size_t phase) {
  ProfileStep step;
  step.local_index = low_bits(local_index);
  step.phase = low_bits(phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Idle;
  storage.reserve(step.metadata, 1 + LABEL_ROOM + (first != nullptr ? 3 + common.size() : 0));
  append_entry(storage, step.metadata, "active", false);
  // Without a command the record is complete after "active" and the op's index, and `common` is
  // not read.
  if (first == nullptr) {
    step.operation = text_cat(storage, "idle compute op ", op.index);
    return step;
  }
  const auto& key = first->specialization;
  // Kernel, role and shape come from the phase's first command, which runs on another tile or is
  // merely representative; the "scheduled_" prefix keeps them apart from work done by this tile.
  step.operation = text_cat(storage, "idle during ", key.operation, " (", key.role, ")");
  append_entry(storage, step.metadata, "scheduled_kernel", key.operation);
  append_entry(storage, step.metadata, "scheduled_role", key.role);
  append_entry(step.metadata, "scheduled_shape", shape_text(storage, key.shape));
  // Entries every command of the phase agrees on describe the phase, whichever tile is idle.
  for (const MetadataEntry* entry : common) {
    append_entry(storage, step.metadata, entry->first, entry->second);
  }
  return step;
}

ProfileStep phase_compute_record(const RecordStorage& storage, const KernelCommand& first,
                                 std::size_t active_commands, std::size_t local_index,
                                 std::size_t phase) {
  const auto& key = first.specialization;
  ProfileStep step;
  step.local_index = low_bits(local_index);
  step.phase = low_bits(phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Compute;
  step.kernel = storage.text(key.operation);
  storage.reserve(step.metadata, 4 + LABEL_ROOM + first.metadata.size());
  append_entry(storage, step.metadata, "role", key.role);
  append_entry(step.metadata, "shape", shape_text(storage, key.shape));
  append_entry(storage, step.metadata, "worker_count", key.worker_count);
  append_entry(storage, step.metadata, "active_commands", active_commands);
  // The label moves out of the metadata and becomes the operation text. Without one, the operation
  // is the kernel name alone, with no role added as `compute_record` would do.
  const std::string* label = append_unlabelled_metadata(storage, step.metadata, first.metadata);
  step.operation = label != nullptr ? storage.text(*label) : step.kernel;
  return step;
}

}  // namespace detail

}  // namespace orvel_runtime
