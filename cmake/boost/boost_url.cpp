// Boost.URL compiled with the tree's own flags (cmake/BoostFromSource.cmake).
#include <boost/url/src.hpp>
