"""Actuators: drives, clamps and delays that turn joint targets into joint efforts."""

from rirura._src.actuators.actuator import Actuator as Actuator
from rirura._src.actuators.clamping.base import ClampingBase as ClampingBase
from rirura._src.actuators.clamping.effort_clamp import ClampingMaxEffort as ClampingMaxEffort
from rirura._src.actuators.clamping.motor_clamp import ClampingDCMotor as ClampingDCMotor
from rirura._src.actuators.clamping.position_clamp import (
    ClampingPositionBased as ClampingPositionBased)
from rirura._src.actuators.delay import Delay as Delay
from rirura._src.actuators.drives.base import DriveBase as DriveBase
from rirura._src.actuators.drives.pd_drive import DrivePD as DrivePD
from rirura._src.actuators.drives.pid_drive import DrivePID as DrivePID
