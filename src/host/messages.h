// The message catalogs of the host's log (message_catalog.cpp of the runtime defines their
// texts) and the messages shared by every folder. A message is a (catalog, number) pair: the
// catalogs have names, the numbers within a catalog are ids and stay literal where they are
// logged (xpmlog(kProcCatalog, 215)), except the out-of-memory messages that every allocation
// path shares.
#pragma once

namespace kav::host {

inline constexpr int kRuntimeCatalog = 2;      // our host runtime: statements, data sets, steps
inline constexpr int kLevCatalog = 172;        // levelization
inline constexpr int kEffectCatalog = 174;     // effect lists and EFFECT statements
inline constexpr int kVariableCatalog = 183;   // stored variables
inline constexpr int kHostCatalog = 325;       // host options (the seed limit)
inline constexpr int kGeneralCatalog = 505;    // host, general
inline constexpr int kProcCatalog = 1054;      // the survival-discrimination procedure

// "Out of memory." (kGeneralCatalog): an allocation failed.
inline constexpr int kOutOfMemory = 72;
// "Out of memory: %1K bytes are available and %2K bytes are in use." (kProcCatalog): the
// out-of-memory path of set-up code, with the host's memory figures, before host exit 1016.
inline constexpr int kOutOfMemoryFigures = 390;

}  // namespace kav::host
