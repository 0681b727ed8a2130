#pragma once
// Records and rules the transports share with the mail store.
#include "email/cache/cache.hpp"
#include "email/rules.hpp"
