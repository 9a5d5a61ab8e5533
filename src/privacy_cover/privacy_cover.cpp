#include "privacy_cover/privacy_cover.h"

namespace qm::privacy_cover {

void privacy_cover_set(bool /*enabled*/) {}

}  // namespace qm::privacy_cover
