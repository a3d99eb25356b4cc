// `orlix::Expected<T, E>` and `orlix::Unexpected<E>`: the typed results of the native layers. The type lives in
// the platform layer, the lowest one, so that it can use it too; every layer above includes it from here.
#pragma once

#include "platform/expected.hpp"
