import os
import sys

# The harness's modules: its programs name the total every run prints.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "harness"))
