// The compiled parts of Boost.JSON and Boost.URL, built from their
// header-only sources for targets without the build machine's libraries.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
