#pragma once
// An opened stage handed to Python callers: one type for every engine module that takes or
// returns stages, so a stage from yarvel_import can be passed to yarvel_engine.

#include "usd/stage.h"

namespace yarvel::engine::import {

struct StageHandle {
  usd::Stage::Ptr stage;
};

}  // namespace yarvel::engine::import
