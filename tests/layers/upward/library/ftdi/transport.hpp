// Transport code reaching up into the device object.
#include "device/Device.hpp"
