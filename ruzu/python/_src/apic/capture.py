"""The recorder of the work issued on one device."""
from ruzu._src.context import APICapture

__all__ = ["APICapture"]
