import os
import sys

# The harness's modules, imported as harness/run.py imports them.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
