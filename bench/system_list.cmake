corvik_benchmark(system_list DEPS corvik_services_v2 corvik_v_internal corvik_dao corvik_work test_support fmt::fmt nlohmann_json::nlohmann_json)
