// Boost.URL ships as sources in Debian's Boost 1.81; this is its one compilation unit.
#include <boost/url/src.hpp>
