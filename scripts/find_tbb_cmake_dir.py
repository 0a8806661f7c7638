"""Print the folder of TBBConfig.cmake installed by the tbb-devel wheel."""
import importlib.metadata
import pathlib
import sys

for file in importlib.metadata.files("tbb-devel") or []:
    if file.name == "TBBConfig.cmake":
        print(pathlib.Path(file.locate()).resolve().parent)
        sys.exit(0)
sys.exit("TBBConfig.cmake not found: is tbb-devel installed in the build environment?")
