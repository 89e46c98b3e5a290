"""tovrak: prepare models for the mirl statistical engine from Python.

The extension modules are imported as submodules, e.g. ``import tovrak.velmora``.
"""

__version__ = "0.1.0"
