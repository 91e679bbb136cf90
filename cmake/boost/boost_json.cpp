// Boost.JSON compiled with the tree's own flags (cmake/BoostFromSource.cmake).
#include <boost/json/src.hpp>
