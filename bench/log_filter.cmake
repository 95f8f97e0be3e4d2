corvik_benchmark(log_filter DEPS corvik_logs)
