// The message catalogs of the host: every numbered message with its severity and text.
// Texts use %1, %2, ... for the message's arguments in order.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "host/host.h"
#include "runtime/core/log.h"

namespace kav::runtime {

struct MessageDef {
  int catalog;
  int number;
  Severity severity;
  const char* text;
};

// The definition of a message, or null when the catalog has no such message.
const MessageDef* FindMessage(int catalog, int number);

// The message text with its arguments substituted. A message missing from the catalog still
// produces a readable line that names its catalog and number and lists the arguments.
std::string FormatMessage(int catalog, int number, std::span<const host::MsgArg> args);

// Formats one argument the way messages show it (numbers in BEST-like shortest form).
std::string FormatArg(const host::MsgArg& a);

}  // namespace kav::runtime
