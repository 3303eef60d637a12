"""A first look at tessaryl: import the module and show its version."""

import tessaryl

print("tessaryl", tessaryl.__version__)
