corvik_benchmark(auth_chain DEPS corvik_auth corvik_services_internal test_support fmt::fmt)
