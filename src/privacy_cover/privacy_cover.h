// The privacy cover the page may ask for over its window. This desktop build accepts the request
// and leaves the window as it is: it is not hidden, covered or excluded from capture.
#pragma once

namespace qm::privacy_cover {

// Command "privacy_cover_set"; replies null. Nothing is remembered.
void privacy_cover_set(bool enabled);

}  // namespace qm::privacy_cover
