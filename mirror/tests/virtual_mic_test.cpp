#include "mirror/virtual_mic.hpp"
