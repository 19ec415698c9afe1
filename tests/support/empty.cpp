// An empty translation unit so the zov_testsupport target always has a source.
