# Copies the simulator script into its directory, executable whatever the checkout kept.
file(COPY ${SOURCE} DESTINATION ${DESTINATION}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
