"""The exit sweep: every public function and method of the package, run on
daemon threads that the interpreter ends wherever the call runs Python code
(see test_exit_sweep.py)."""
