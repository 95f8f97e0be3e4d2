corvik_benchmark(auth_chain DEPS corvik_auth corvik_v_internal test_support fmt::fmt)
