"""Fixtures and hooks only: the leak check mode (`--leak-check`) is the
plugin support/leak_check.py, and what the test modules share is in
support/."""

pytest_plugins = ["support.leak_check"]
