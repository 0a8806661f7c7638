"""Verilog-A sources compiled into OSDI libraries by the OpenVAF compiler, and cached:
kelmon_jax.load takes a .va file through here. The floor below the devices: it runs a
program and keeps files, and knows nothing of models."""
from ._compile import CompileError, clear_cache, compile

__all__ = ["CompileError", "clear_cache", "compile"]
