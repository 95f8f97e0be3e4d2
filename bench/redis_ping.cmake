corvik_benchmark(redis_ping DEPS corvik_cache fmt::fmt)
