// The engine's Mac form: set when YARVEL_COPIES_MAC is exactly "1" (the studio sets it); on
// this platform it is off otherwise. Read once per process.
#pragma once

namespace yarvel::engine::core {

bool IS_MAC();

}  // namespace yarvel::engine::core
