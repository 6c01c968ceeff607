// Controller code reaching up into a tab folder.
#include "Tab.hpp"
