"""Native text and sequence operations for CPython 3.12, 3.13, 3.14 and 3.15.

The two modules are imported on their own: ``vantrel.textops``
(reverse_string, capitalize_words, remove_spaces) and ``vantrel.seqops``
(process_list, find_max_min, calculate_average). Importing ``vantrel``
loads neither.
"""

# The one place the version is written: the build reads it from here into
# the distribution's metadata.
__version__ = "0.1.0"
