"""Native text and sequence operations for CPython 3.12.

The two modules are imported on their own: ``vantrel.textops`` and
``vantrel.seqops``. Importing ``vantrel`` loads neither.
"""

__version__ = "0.1.0"
