"""Smallest pyorlix program: import the module and show what it offers."""
import pyorlix

print("pyorlix loaded from", pyorlix.__file__)
print("names:", sorted(n for n in dir(pyorlix) if not n.startswith("_")))
