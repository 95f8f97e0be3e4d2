DROP TABLE IF EXISTS update_plan_azure_instance_types;
DROP TABLE IF EXISTS update_plan_azure_images;
DROP TABLE IF EXISTS update_plans;
