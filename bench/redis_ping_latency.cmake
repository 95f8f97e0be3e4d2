corvik_benchmark(redis_ping_latency DEPS corvik_cache fmt::fmt)
