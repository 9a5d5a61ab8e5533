/*
 * Stores a file time and a renamed entry as two-element arrays, where position alone tells the
 * members apart, so the write order must match the order given to the shared pair reader.
 */
#include "folder_sync/records.h"

namespace qm::rec {

namespace {

constexpr std::string_view kPair = "a tuple of size 2";

// Both members of a two-element array, each read by its own codec.
template <typename A, typename B>
Status read_pair(const In& in, A& first, B& second) {
  if (in.kind() != In::Kind::array) return in.invalid_type(kPair);
  const std::size_t n = in.size();
  if (n < 2) return in.error("invalid length " + std::to_string(n) + ", expected " + std::string(kPair));
  QM_TRY_VOID(Codec<A>::read(in.at(0), first));
  QM_TRY_VOID(Codec<B>::read(in.at(1), second));
  // Surplus elements are reported only after both members have been read, so in a three-element
  // array a bad first member is the error returned. By then both outputs are already filled in.
  if (n > 2) return detail::too_many_elements(in, 2);
  return {};
}

}  // namespace

Status Codec<folder_sync::FileTime>::read(const In& in, folder_sync::FileTime& out) {
  return read_pair(in, out.secs, out.nanos);
}

void Codec<folder_sync::FileTime>::write(Out& out, const folder_sync::FileTime& v) {
  out.begin_array();
  out.u64(v.secs);
  out.u64(v.nanos);
  out.end_array();
}

Status Codec<folder_sync::Renamed>::read(const In& in, folder_sync::Renamed& out) {
  return read_pair(in, out.rel, out.written);
}

void Codec<folder_sync::Renamed>::write(Out& out, const folder_sync::Renamed& v) {
  out.begin_array();
  out.string(v.rel);
  out.string(v.written);
  out.end_array();
}

}  // namespace qm::rec
