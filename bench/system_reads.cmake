corvik_benchmark(system_reads DEPS corvik_dao test_support fmt::fmt)
