corvik_benchmark(system_list DEPS corvik_services_v2 corvik_dao corvik_work test_support fmt::fmt)
